// The services' own screens draw text that cairo refuses as U+FFFD: their screenshot
// still succeeds.

#include "platform/services/MailComposer.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/View.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(ServiceScreenText, TheMailComposerDrawsRecipientsAndSubjectsCairoRefuses)
{
    auto composer = std::make_shared<platform::services::MailComposeViewController>();
    // The recipient address and the subject both hold escaped byte runs, and the subject also
    // holds an embedded NUL that the s literal keeps in the std::string.
    composer->setToRecipients({ "readers\xEF\xBF\xBF@nuvarel.example" });
    composer->setSubject("Survey \0 \xED\xA0\x80 \xEF\xB7\x90"s);
    auto view = composer->view();
    view->setFrame({ 0, 0, 390, 200 });
    platform::ui::Bitmap shot;
    // The render must report success even though the recipient and subject contain text that cairo
    // refuses.
    auto status = platform::ui::render(*view, 1, shot);
    ASSERT_TRUE(status.ok()) << status.error().description;
    int dark = 0;
    // Counts pixels whose red, green and blue are all below 100 in rows 56 to 199 across the full
    // 390-pixel width.
    for (int y = 56; y < 200; ++y) {
        for (int x = 0; x < 390; ++x) {
            auto p = shot.pixelAt(x, y);
            dark += p.r < 100 && p.g < 100 && p.b < 100;
        }
    }
    // More than 200 dark pixels is taken as proof that the recipient and subject glyphs were
    // drawn.
    EXPECT_GT(dark, 200) << "the recipient and the subject are drawn";
}

}
