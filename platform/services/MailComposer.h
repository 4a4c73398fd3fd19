#pragma once

// The mail composer, as a stand-in: a screen of its own showing the recipient and the
// subject. It sends nothing; a test or the timeline step `mail send|cancel` ends it, and the
// delegate hears the result on the main thread. Whether the device can send mail is a
// switch (true at start). Calls are recorded in the CallJournal as "MailComposer.<operation>".
// Main thread only, except the switch.

#include "platform/core/Error.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::services {

enum class MailComposeResult { Cancelled = 0, Saved = 1, Sent = 2, Failed = 3 };

class MailComposeViewController;

class MailComposeViewControllerDelegate {
public:
    virtual ~MailComposeViewControllerDelegate() = default;
    // The composer does not close itself: the delegate dismisses it.
    virtual void mailComposeControllerDidFinish(MailComposeViewController&, MailComposeResult, std::optional<core::Error>) = 0;
};

class MailComposeViewController final : public ui::ViewController {
public:
    static bool canSendMail();
    static void setCanSendMail(bool);

    MailComposeViewController();
    ~MailComposeViewController() override;

    // Held weakly.
    void setMailComposeDelegate(std::weak_ptr<MailComposeViewControllerDelegate> delegate) { m_delegate = std::move(delegate); }
    std::shared_ptr<MailComposeViewControllerDelegate> mailComposeDelegate() const { return m_delegate.lock(); }

    void setToRecipients(std::vector<std::string>);
    const std::vector<std::string>& toRecipients() const { return m_toRecipients; }
    void setSubject(std::string);
    const std::string& subject() const { return m_subject; }

    // Ends the composition as the user would; the delegate hears it on the next turn of the
    // main queue. Only the first end counts; false when it was already ended.
    bool finish(MailComposeResult);
    bool isFinished() const { return m_finished; }

    // The composer being shown (presented and not yet ended), if any: what `mail send` ends.
    static std::shared_ptr<MailComposeViewController> activeComposer();

protected:
    void loadView() override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    void updateText();

    std::weak_ptr<MailComposeViewControllerDelegate> m_delegate;
    std::vector<std::string> m_toRecipients;
    std::string m_subject;
    bool m_finished { false };
};

}
