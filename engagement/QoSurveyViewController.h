#pragma once

// The survey screen: the engagement bundle's survey page in a web view of its own,
// presented as a form sheet. It starts the survey with its description at every finished
// load of the page, passes answers and cancellations to the facade, opens the ratings page
// or a mail composer, and closes itself. When it closes it drops its "SurveyNative"
// handler and its web view. Messages count from file pages in the survey page's folder or
// below it. An unreadable installed page gives way to the built-in one; without any, the
// screen cancels the survey (the bundle hears a cancel without reason) once it is shown.
// Main thread only.

#include "platform/services/MailComposer.h"
#include "platform/ui/ViewController.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::core {
class Value;
}

namespace platform::web {
class WebView;
struct ScriptMessage;
}

namespace nv {

class QoSDK;

class QoSurveyViewController final : public platform::ui::ViewController,
                                     public platform::services::MailComposeViewControllerDelegate {
public:
    // `surveyData` is a JavaScript expression (JSON text) given to Survey.newSurvey.
    QoSurveyViewController(int64_t surveyId, std::string surveyData, bool cancelable);
    ~QoSurveyViewController() override;

    // The facade that gets the results; the shared one when none is set or it is gone.
    void setFacade(std::weak_ptr<QoSDK> facade) { m_facade = std::move(facade); }

    int64_t surveyID() const { return m_surveyID; }
    const std::string& surveyData() const { return m_surveyData; }
    bool isCancelable() const { return m_isCancelable; }
    bool dismissable() const { return m_dismissable; }
    const std::optional<std::string>& indexUrl() const { return m_indexUrl; }
    std::shared_ptr<platform::web::WebView> surveyWebview() const { return m_surveyWebview; }

    // QoSDKSurveyProtocol
    void submitSurvey(std::optional<std::string> result);
    void cancelSurvey(int64_t surveyId, std::optional<std::string> reason);
    void email(const std::optional<std::string>& to, const std::optional<std::string>& subject);
    void rateApp();

    // Drops the page's handler and the web view (on closing, or a refused presentation).
    void tearDown();

    void mailComposeControllerDidFinish(platform::services::MailComposeViewController&, platform::services::MailComposeResult,
        std::optional<platform::core::Error>) override;

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    void didFinishNavigation();
    void didReceiveScriptMessage(const platform::web::ScriptMessage&);
    void runJavascript(std::string script);
    void close();
    std::shared_ptr<QoSDK> facade() const;

    std::shared_ptr<platform::web::WebView> m_surveyWebview;
    std::string m_surveyData;
    std::optional<std::string> m_indexUrl;
    int64_t m_surveyID { 0 };
    bool m_isCancelable { false };
    bool m_dismissable { true };
    bool m_cancelWhenShown { false };
    std::weak_ptr<QoSDK> m_facade;
};

}
