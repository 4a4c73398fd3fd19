/*
 * Stands in for the mail composer: it records each call in the CallJournal, draws recipients and
 * subject as text, and reports its result to a weakly held delegate. A process-wide list of weak
 * pointers, appended when a composer's view loads and pruned on each load and in the destructor,
 * lets activeComposer find the newest one that is presented and not finished. finish marks the
 * composer finished once and posts the delegate call to the main queue, keeping the composer alive
 * until that call runs. The can-send switch is atomic, so only it may be used from any thread.
 */
#include "platform/services/MailComposer.h"

#include "platform/core/Log.h"
#include "platform/core/Queue.h"
#include "platform/core/ThreadCheck.h"
#include "platform/core/CallJournal.h"
#include "platform/ui/TextDrawing.h"
#include "platform/ui/View.h"

#include <algorithm>
#include <atomic>
#include <cairo.h>
#include <mutex>

namespace platform::services {

namespace {

std::atomic<bool> s_canSendMail { true };

// Composers made and not yet destroyed, oldest first. Main thread only.
std::vector<std::weak_ptr<MailComposeViewController>>& composers()
{
    // The vector is heap-allocated and never freed, so it stays usable by composers destroyed
    // during static destruction at exit.
    static auto* list = new std::vector<std::weak_ptr<MailComposeViewController>>;
    return *list;
}

const char* resultName(MailComposeResult result)
{
    switch (result) {
    case MailComposeResult::Cancelled:
        return "cancelled";
    case MailComposeResult::Saved:
        return "saved";
    case MailComposeResult::Sent:
        return "sent";
    case MailComposeResult::Failed:
        return "failed";
    }
    // Reached only for a value outside the enumerators, such as a cast integer, which is reported
    // as "failed".
    return "failed";
}

// The composer's screen: a header and the two fields, in text.
class MailComposeView final : public ui::View {
public:
    void setLines(std::vector<std::string> lines) { m_lines = std::move(lines); }

    // A 56-point grey header band, then the first line bold 20-point, the rest regular 18-point
    // with an extra 24-point gap: three lines land on baselines 36, 96 and 132.
    void draw(cairo_t* cairo, ui::Rect) override
    {
        auto size = bounds().size();
        // Saving and restoring the context keeps the font and colour changes from reaching other
        // drawing on it.
        cairo_save(cairo);
        cairo_set_source_rgb(cairo, 0.93, 0.93, 0.95);
        cairo_rectangle(cairo, 0, 0, size.width, 56);
        cairo_fill(cairo);
        cairo_select_font_face(cairo, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cairo, 20);
        cairo_set_source_rgb(cairo, 0, 0, 0);
        double y = 36;
        for (size_t i = 0; i < m_lines.size(); ++i) {
            if (i == 1) {
                cairo_select_font_face(cairo, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
                cairo_set_font_size(cairo, 18);
                y += 24;
            }
            cairo_move_to(cairo, 16, y);
            ui::showText(cairo, m_lines[i]);
            y += 36;
        }
        cairo_restore(cairo);
    }

private:
    std::vector<std::string> m_lines;
};

}

bool MailComposeViewController::canSendMail()
{
    platform::core::CallJournal::shared().record("MailComposer.canSendMail");
    return s_canSendMail.load();
}

void MailComposeViewController::setCanSendMail(bool canSend)
{
    s_canSendMail = canSend;
}

MailComposeViewController::MailComposeViewController()
{
    NV_ASSERT_MAIN_THREAD();
    setModalPresentationStyle(ui::ModalPresentationStyle::PageSheet);
    platform::core::CallJournal::shared().record("MailComposer.init");
}

MailComposeViewController::~MailComposeViewController()
{
    // When the destructor runs, this composer's own weak pointer has already expired, so the
    // expiry test removes its entry together with any other dead ones.
    std::erase_if(composers(), [this](auto& weak) {
        auto composer = weak.lock();
        return !composer || composer.get() == this;
    });
}

// The setters record and store even before the view loads; updateText then does nothing, and
// loadView draws the stored values later.
void MailComposeViewController::setToRecipients(std::vector<std::string> recipients)
{
    std::string entry = "MailComposer.setToRecipients";
    for (auto& recipient : recipients)
        entry += " " + recipient;
    platform::core::CallJournal::shared().record(entry);
    m_toRecipients = std::move(recipients);
    updateText();
}

void MailComposeViewController::setSubject(std::string subject)
{
    platform::core::CallJournal::shared().record("MailComposer.setSubject " + subject);
    m_subject = std::move(subject);
    updateText();
}

bool MailComposeViewController::finish(MailComposeResult result)
{
    NV_ASSERT_MAIN_THREAD();
    // A second finish returns false and records nothing, so the delegate hears at most one result.
    if (m_finished)
        return false;
    m_finished = true;
    platform::core::CallJournal::shared().record(std::string("MailComposer.finish ") + resultName(result));
    core::systemLog("Mail composer finished: %s", resultName(result));
    // The captured `self` keeps the composer alive until the queued call; the delegate is looked
    // up when that call runs, and the error argument is always empty.
    auto self = std::static_pointer_cast<MailComposeViewController>(shared_from_this());
    core::mainQueue()->async([self, result] {
        if (auto delegate = self->mailComposeDelegate())
            delegate->mailComposeControllerDidFinish(*self, result, std::nullopt);
    });
    return true;
}

std::shared_ptr<MailComposeViewController> MailComposeViewController::activeComposer()
{
    NV_ASSERT_MAIN_THREAD();
    auto& list = composers();
    // Searches newest first, skipping finished or unpresented composers: with two presented
    // composers and the newer one finished, the older is returned.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        auto composer = it->lock();
        if (composer && !composer->isFinished() && composer->presentingViewController())
            return composer;
    }
    return nullptr;
}

void MailComposeViewController::loadView()
{
    auto view = std::make_shared<MailComposeView>();
    view->setBackgroundColor(ui::Color::white());
    setView(view);
    auto& list = composers();
    // Only composers whose view loaded enter the list, so one never shown cannot be active.
    std::erase_if(list, [](auto& weak) { return weak.expired(); });
    list.push_back(std::static_pointer_cast<MailComposeViewController>(shared_from_this()));
    updateText();
}

void MailComposeViewController::viewDidAppear(bool)
{
    platform::core::CallJournal::shared().record("MailComposer.shown");
}

void MailComposeViewController::viewDidDisappear(bool)
{
    platform::core::CallJournal::shared().record("MailComposer.closed");
}

void MailComposeViewController::updateText()
{
    // viewIfLoaded does not force a load; a missing view, or one of another type, leaves nothing
    // to update.
    auto* view = dynamic_cast<MailComposeView*>(viewIfLoaded().get());
    if (!view)
        return;
    std::string to;
    // Recipients are joined by ", "; an empty list gives "To: ".
    for (auto& recipient : m_toRecipients)
        to += (to.empty() ? "" : ", ") + recipient;
    view->setLines({ "New Message", "To: " + to, "Subject: " + m_subject });
}

}
