# Loader for audio server plug-in bundles, shared by velmora-halhost and the
# plug-in's test host.
find_package(nlohmann_json 3 REQUIRED)
add_library(velmora_hal_plugin STATIC ${CMAKE_CURRENT_LIST_DIR}/src/PlugInBundle.cpp)
target_link_libraries(velmora_hal_plugin PUBLIC velmora_hal_core PRIVATE nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
