// Fills the option table into the scdoc source of velmora(1) at build time:
// "{{synopsis}}" becomes the options of the synopsis, "{{options}}" the list
// of every switch with its paragraph. Not installed.
//   velmora-manual-page TEMPLATE OUTPUT
#include "velmora/runtime/AppOptions.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool fill(std::string& text, const std::string& token, const std::string& value) {
    const auto at = text.find(token);
    if (at == std::string::npos || text.find(token, at + token.size()) != std::string::npos) return false;
    text.replace(at, token.size(), value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora-manual-page TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream source;
    source << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "velmora-manual-page: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string text = source.str();
    for (const auto& [token, value] : {std::pair{std::string("{{synopsis}}"), velmora::runtime::manualSynopsis()},
                                       std::pair{std::string("{{options}}"), velmora::runtime::manualOptions()}}) {
        if (!fill(text, token, value)) {
            std::fprintf(stderr, "velmora-manual-page: %s must hold %s once\n", argv[1], token.c_str());
            return 1;
        }
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "velmora-manual-page: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
