// The pairing popover: its QR code decodes to exactly the link, the host
// falls back to the host name, the copy button puts exactly the link on the
// clipboard, and the manual section shows the same host and the code.
#include "velmora/gui/ContentView.h"
#include "velmora/gui/PairingPopover.h"
#include "velmora/gui/QrCode.h"
#include "velmora/ingest/LANAddress.h"
#include "CaseName.h"
#include "WindowFixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

namespace velmora::gui::test {
namespace {

// Builds the model in SetUp() and holds the host in the fixture, so a test can set or change the
// host the popover is given without touching the machine's network.
class PopoverTest : public WindowFixture {
public:
    void SetUp() override {
        WindowFixture::SetUp();
        addVirtualMicAndSpeakers();
        make();
    }
    std::string host = "192.168.1.20";
    // The returned function captures the fixture and reads `host` at each call. A test that
    // assigns `host` later therefore gives the new value to an existing popover the next time it
    // asks. The function must not outlive the fixture.
    PairingPopover::HostProvider provider() {
        return [this] { return host; };
    }
};

struct HostCase {
    const char* name;
    const char* host;
    bool linked;  // the pairing link accepts the host
};

class PopoverHostTest : public PopoverTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(PopoverHostTest, QrCodeAndRowsFollowTheHost) {
    const HostCase& c = GetParam();
    host = c.host;
    // The host is assigned before this line because the rows are read straight after construction,
    // with no model change to refresh them.
    PairingPopover popover(model, nullptr, provider());
    SCOPED_TRACE(c.name);
    EXPECT_EQ(popover.hostValue()->text().toStdString(), c.host);
    EXPECT_EQ(popover.codeValue()->text().toStdString(), model->token());
    // The popover is not shown here, so isVisible() would be false for its children. isVisibleTo()
    // tells whether they would appear once the popover does.
    EXPECT_EQ(popover.qrView()->isVisibleTo(&popover), c.linked);
    EXPECT_EQ(popover.copyButton()->isVisibleTo(&popover), c.linked);
    if (!c.linked) {
        EXPECT_FALSE(popover.link().has_value());
        return;
    }
    const std::string expected = "velmora://pair/v1?host=" + std::string(c.host) + "&code=" + model->token();
    ASSERT_TRUE(popover.link().has_value());
    EXPECT_EQ(*popover.link(), expected);
    // What the user sees decodes back to exactly the link.
    EXPECT_EQ(decodeQr(popover.qrView()->grab().toImage()), expected);
}

INSTANTIATE_TEST_SUITE_P(Hosts, PopoverHostTest,
                         ::testing::Values(HostCase{"private LAN address", "192.168.1.20", true},
                                           HostCase{"host name fallback", "studio.local", true},
                                           HostCase{"a host the link refuses: pairing by hand only", "8.8.8.8", false},
                                           HostCase{"no host at all", "", false}),
                         velmora::testing::CaseName());

TEST_F(PopoverTest, DefaultHostIsThePairingHostRule) {
    PairingPopover popover(model, nullptr);
    EXPECT_EQ(popover.host(), ingest::LANAddress::pairingHost());
}

TEST_F(PopoverTest, CopyReplacesTheClipboardWithExactlyTheLink) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Ownership passes to the clipboard with setMimeData(), so the test neither deletes this
    // object nor uses it afterwards.
    auto* previous = new QMimeData;
    previous->setText(QStringLiteral("something else"));
    previous->setHtml(QStringLiteral("<b>something else</b>"));
    clipboard->setMimeData(previous);

    PairingPopover popover(model, nullptr, provider());
    popover.copyButton()->click();
    const QMimeData* now = clipboard->mimeData();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->text().toStdString(), "velmora://pair/v1?host=192.168.1.20&code=" + model->token());
    EXPECT_FALSE(now->text().endsWith(QLatin1Char('\n')));
    // HTML left from the earlier content would make a rich text editor paste the old text in place
    // of the link.
    EXPECT_FALSE(now->hasHtml());
}

TEST_F(PopoverTest, ManualPairingCollapsesAtEveryOpeningAndIsSelectable) {
    QWidget anchorWindow;
    auto* anchor = new QPushButton(QStringLiteral("anchor"), &anchorWindow);
    anchorWindow.show();
    // Declared after its parent window, so it is destroyed first and leaves the parent's child
    // list. In the other order the parent would delete an object that lives on the stack.
    PairingPopover popover(model, &anchorWindow, provider());
    popover.popup(anchor);
    EXPECT_FALSE(popover.manualExpanded());
    EXPECT_FALSE(popover.hostValue()->isVisible());
    popover.setManualExpanded(true);
    EXPECT_TRUE(popover.hostValue()->isVisible());
    EXPECT_TRUE(popover.hostValue()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(popover.codeValue()->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Hidden while the section is still expanded, so that the second opening has a state to reset.
    popover.hide();
    popover.popup(anchor);
    EXPECT_FALSE(popover.manualExpanded());
    popover.hide();
}

TEST_F(PopoverTest, RebuildsWithTheNewHostWhileOpen) {
    ContentView view(model, {}, nullptr, provider());
    view.show();
    view.setShowConnection(true);
    settle();
    ASSERT_TRUE(view.popover()->isVisible());
    // Assigning the member notifies nobody. The view asks for the host again only because of the
    // model call that follows, which writes back the setting's own value.
    host = "10.0.0.7";
    model->setAutoStart(model->autoStart());  // any change of the model
    settle();
    EXPECT_EQ(view.popover()->hostValue()->text(), "10.0.0.7");
    ASSERT_TRUE(view.popover()->link().has_value());
    EXPECT_NE(view.popover()->link()->find("host=10.0.0.7&"), std::string::npos);
    view.setShowConnection(false);
}

TEST_F(PopoverTest, AStoredCodeIsDrawnEscapedAndKeptAsStored) {
    struct Case {
        const char* name;
        std::string stored;
        const char* shown;
        bool linked;
    };
    const Case cases[] = {
        {"hex code", "0123456789ab", "0123456789ab", true},
        {"escape sequence", "\x1b[2J\x1b[Hab12c", "\\x1b[2J\\x1b[Hab12c", false},
        {"line break", "012345\n6789a", "012345\\x0a6789a", false},
        {"right-to-left override",
         "abc\xe2\x80\xae"
         "dcba1234",
         "abc\\u202edcba1234", false},
        {"markup", "<h1>big</h1>", "<h1>big</h1>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The code is stored before make(), and the assertion below confirms that the model holds
        // it unescaped.
        doubles.credentials->setCode(c.stored);
        make();
        ASSERT_EQ(model->token(), c.stored);
        PairingPopover popover(model, nullptr, provider());
        EXPECT_EQ(popover.codeValue()->text(), QString::fromUtf8(c.shown));
        EXPECT_EQ(popover.codeValue()->textFormat(), Qt::PlainText);
        EXPECT_EQ(popover.link().has_value(), c.linked);
        if (c.linked) {
            EXPECT_EQ(*popover.link(), "velmora://pair/v1?host=192.168.1.20&code=" + c.stored);
        }
        EXPECT_EQ(doubles.credentials->code(), c.stored) << "the code stays as stored";
    }
}

TEST_F(PopoverTest, ChineseTexts) {
    useChinese();
    PairingPopover popover(model, nullptr, provider());
    EXPECT_EQ(popover.copyButton()->text(), QString::fromUtf8("复制配对链接"));
    EXPECT_EQ(popover.qrView()->accessibleName(), QString::fromUtf8("手表配对二维码"));
}

TEST_F(PopoverTest, TheHostRowNamesTheComputerInBothLanguages) {
    for (bool chinese : {false, true}) {
        // The language is switched before each popover is built, as the label is read without any
        // later refresh.
        chinese ? useChinese() : useEnglish();
        PairingPopover popover(model, nullptr, provider());
        EXPECT_EQ(popover.hostLabel()->text(), chinese ? QString::fromUtf8("电脑地址") : QString("Computer Address"));
    }
}

}  // namespace
}  // namespace velmora::gui::test
