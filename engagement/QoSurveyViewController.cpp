/*
 * Runs the survey screen. loadView builds a web view that fills the screen, and its callbacks hold
 * only weak references to the controller. viewDidLoad loads the installed survey page, or the
 * built-in one when the installed page cannot be read. Each finished load of that page runs
 * Survey.newSurvey with the survey data. Messages the page posts under kHandlerName are checked
 * for origin, parsed, and sent on to rateApp, submitSurvey, cancelSurvey or email, and results go
 * to facade(). Closing dismisses the screen and then calls tearDown, while m_dismissable holds off
 * closing during a mail composer's presentation.
 */
#include "engagement/QoSurveyViewController.h"

#include "engagement/QoLogger.h"
#include "engagement/QoModels.h"
#include "engagement/QoSDK.h"
#include "engagement/QoSDKHelper.h"
#include "engagement/QoScriptText.h"
#include "platform/core/ThreadCheck.h"
#include "platform/services/RatingsOpener.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/web/WebView.h"

namespace nv {

namespace {

using platform::core::mainQueue;
using platform::core::Value;

// The name the page posts messages under; loadView registers it and tearDown removes it, so both
// use this one constant.
constexpr const char* kHandlerName = "SurveyNative";

// A text without line breaks, as a mail header needs; none when absent.
enum class HeaderText { Absent, Valid, Invalid };
// Absent leaves out untouched for a missing or null key. Invalid covers non-text values and text
// holding a carriage return, a line feed or either of two further byte sequences. Only Valid
// writes out. For example a "To" of "a\nb" gives Invalid, and the whole email message is dropped.
HeaderText readHeaderText(const Value& payload, const char* key, std::optional<std::string>& out)
{
    const Value* value = payload.find(key);
    if (!value || value->isNull())
        return HeaderText::Absent;
    const std::string* text = value->asString();
    if (!text || text->find_first_of("\r\n") != std::string::npos || text->find("\xE2\x80\xA8") != std::string::npos
        || text->find("\xE2\x80\xA9") != std::string::npos)
        return HeaderText::Invalid;
    out = *text;
    return HeaderText::Valid;
}

}

QoSurveyViewController::QoSurveyViewController(int64_t surveyId, std::string surveyData, bool cancelable)
    : m_surveyData(std::move(surveyData))
    , m_surveyID(surveyId)
    , m_isCancelable(cancelable)
{
}

QoSurveyViewController::~QoSurveyViewController()
{
    // Unless tearDown already dropped it, the web view goes to releaseOnMainQueue instead of being
    // released on whatever thread runs this destructor.
    platform::core::releaseOnMainQueue(std::move(m_surveyWebview));
}

std::shared_ptr<QoSDK> QoSurveyViewController::facade() const
{
    // Locked on every call, so a facade released mid-survey makes later results go to the shared
    // SDK instead.
    if (auto facade = m_facade.lock())
        return facade;
    return QoSDK::sharedSDK();
}

void QoSurveyViewController::loadView()
{
    NV_ASSERT_MAIN_THREAD();
    auto root = std::make_shared<platform::ui::View>();
    root->setAutoresizingMask(platform::ui::Autoresizing::FlexibleSize);
    root->setBackgroundColor(std::nullopt);
    setView(root);

    m_surveyWebview = platform::web::WebView::make();
    // The callbacks live in the web view, which this controller owns. Capturing a weak pointer
    // avoids a cycle, and a callback that arrives after the controller is gone does nothing.
    std::weak_ptr<QoSurveyViewController> weak = std::static_pointer_cast<QoSurveyViewController>(shared_from_this());
    m_surveyWebview->setDidFinishNavigation([weak](platform::web::NavigationID) {
        if (auto strong = weak.lock())
            strong->didFinishNavigation();
    });
    // Failures are only logged; the sheet stays blank and nothing cancels the survey.
    m_surveyWebview->setDidFailNavigation([](const platform::web::NavigationFailure& failure) {
        QoLogger::logFrom("-[QoSurveyViewController webView:didFailNavigation:withError:]", "didFailLoadWithError: %@", failure.error.description);
    });
    m_surveyWebview->addScriptMessageHandler(kHandlerName, [weak](const platform::web::ScriptMessage& message) {
        if (auto strong = weak.lock())
            strong->didReceiveScriptMessage(message);
    });
    // Autoresizing is turned off so the four constraints below alone place the web view.
    m_surveyWebview->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(m_surveyWebview);
    using platform::ui::LayoutAttribute;
    using platform::ui::LayoutConstraint;
    using platform::ui::LayoutRelation;
    // Each edge is pinned with multiplier 1 and constant 0, so the web view exactly fills the root
    // view.
    LayoutConstraint::activate({
        LayoutConstraint::create(m_surveyWebview, LayoutAttribute::Left, LayoutRelation::Equal, root, LayoutAttribute::Left, 1, 0),
        LayoutConstraint::create(root, LayoutAttribute::Right, LayoutRelation::Equal, m_surveyWebview, LayoutAttribute::Right, 1, 0),
        LayoutConstraint::create(m_surveyWebview, LayoutAttribute::Top, LayoutRelation::Equal, root, LayoutAttribute::Top, 1, 0),
        LayoutConstraint::create(root, LayoutAttribute::Bottom, LayoutRelation::Equal, m_surveyWebview, LayoutAttribute::Bottom, 1, 0),
    });
}

void QoSurveyViewController::viewDidLoad()
{
    // m_indexUrl must be set before any load, because didFinishNavigation and the message origin
    // check both compare against it.
    m_indexUrl = QoSDKHelper::getSdkSurveyIndexHtmlUrl();
    auto html = QoSDKHelper::getSdkSurveyIndexHtmlAsString(m_indexUrl);
    // An installed page that cannot be read gives way to the built-in one.
    if (!html) {
        auto builtIn = QoSDKHelper::getSdkSurveyIndexHtmlUrlForIncludedFile();
        // The built-in page is read only when its URL differs, so the same unreadable file is not
        // tried twice. m_indexUrl then follows it, which keeps the origin check in step with the
        // page actually loaded.
        if (builtIn && builtIn != m_indexUrl) {
            QoLogger::logFrom("-[QoSurveyViewController viewDidLoad]", "Survey index unreadable, using the built-in one: %@", *builtIn);
            m_indexUrl = builtIn;
            html = QoSDKHelper::getSdkSurveyIndexHtmlAsString(*builtIn);
        }
    }
    // Covers both a missing URL and a page that could not be read from either source.
    if (!m_indexUrl || !html) {
        QoLogger::logFrom("-[QoSurveyViewController viewDidLoad]", "Survey index is not avilable! Unable to load Survey.");
        // A blank sheet nothing could close: cancel the survey once it is on screen.
        m_cancelWhenShown = true;
        return;
    }
    std::weak_ptr<QoSurveyViewController> weak = std::static_pointer_cast<QoSurveyViewController>(shared_from_this());
    // The load is posted to the main queue, and the page text moves into the closure. If the
    // controller or its web view is gone by then, the load is skipped.
    mainQueue()->async([weak, html = std::move(*html)] {
        auto strong = weak.lock();
        if (strong && strong->m_surveyWebview)
            strong->m_surveyWebview->loadHTMLString(html, *strong->m_indexUrl);
    });
}

void QoSurveyViewController::viewDidAppear(bool)
{
    // exchange clears the flag, so a later reappearance does not cancel a second time.
    if (std::exchange(m_cancelWhenShown, false))
        cancelSurvey(m_surveyID, std::nullopt);
}

void QoSurveyViewController::viewDidDisappear(bool)
{
    // Tears down only on a real dismissal or once nothing presents the screen. If it disappears
    // because the mail composer covers it, neither condition holds and the web view stays.
    if (isBeingDismissed() || !presentingViewController())
        tearDown();
}

void QoSurveyViewController::tearDown()
{
    NV_ASSERT_MAIN_THREAD();
    // tearDown can be reached from viewDidDisappear and from the dismissal completions; this check
    // makes the second call do nothing.
    if (!m_surveyWebview)
        return;
    // The handler and callbacks are detached before the view is dropped, so no further navigation
    // or message reaches this controller.
    m_surveyWebview->removeScriptMessageHandler(kHandlerName);
    m_surveyWebview->setDidFinishNavigation(nullptr);
    m_surveyWebview->setDidFailNavigation(nullptr);
    m_surveyWebview->removeFromSuperview();
    m_surveyWebview.reset();
}

void QoSurveyViewController::didFinishNavigation()
{
    NV_ASSERT_MAIN_THREAD();
    std::string url = m_surveyWebview->url();
    QoLogger::logFrom("-[QoSurveyViewController webView:didFinishNavigation:]", "webViewDidFinishLoad: %@", url);
    // Only a load of the index page itself starts the survey, and every such finished load starts
    // it again. m_surveyData goes in unquoted, so {"id":5} gives
    // javascript:Survey.newSurvey({"id":5}).
    if (!url.empty() && m_indexUrl && qoSameDocumentURL(url, *m_indexUrl))
        runJavascript("javascript:Survey.newSurvey(" + m_surveyData + ")");
}

void QoSurveyViewController::runJavascript(std::string script)
{
    QoLogger::logFrom("-[QoSurveyViewController runJavascript:]", "runJavascipt: %@", script);
    std::weak_ptr<QoSurveyViewController> weak = std::static_pointer_cast<QoSurveyViewController>(shared_from_this());
    // Evaluation is posted to the main queue and skipped once the controller or web view is gone.
    // The inner closure keeps a copy of the script only for the error log.
    mainQueue()->async([weak, script = std::move(script)] {
        auto strong = weak.lock();
        if (!strong || !strong->m_surveyWebview)
            return;
        strong->m_surveyWebview->evaluateJavaScript(script, [script](platform::core::Result<Value> result) {
            if (!result.ok())
                QoLogger::logFrom("-[QoSurveyViewController runJavascript:]_block_invoke", "Error running javascript: %@ | Script: %@",
                    result.error().description, script);
        });
    });
}

void QoSurveyViewController::didReceiveScriptMessage(const platform::web::ScriptMessage& message)
{
    NV_ASSERT_MAIN_THREAD();
    static constexpr const char* operation = "-[QoSurveyViewController userContentController:didReceiveScriptMessage:]";
    // When the body could not be parsed, only the raw JSON text is available to log.
    QoLogger::logFrom(operation, "Received event %@", message.error ? message.json : message.body.description());
    if (message.error) {
        QoLogger::logFrom(operation, "failed to parse body: %@! %@", message.json, message.error->description);
        return;
    }
    // The survey's own pages: file pages in the folder of the page it was loaded from.
    if (!m_indexUrl || !qoFileURLUnderFolderOf(message.mainFrameURL, *m_indexUrl)) {
        QoLogger::logFrom(operation, "message from another page dropped: %@", message.mainFrameURL);
        return;
    }
    auto parsed = QoJsMessageObject::parse(message.body);
    if (!parsed.ok()) {
        QoLogger::logFrom(operation, "failed to parse body: %@! %@", message.body.description(), parsed.error().description);
        return;
    }
    const auto& object = *parsed.value();
    // A missing payload becomes an empty Value, so every find below returns null and the optional
    // fields stay empty.
    Value payload = object.payload.value_or(Value());
    QoLogger::logFrom(operation, "%@, %@", object.message, object.payload ? std::optional<std::string>(payload.description()) : std::nullopt);
    const std::string& name = *object.message;

    if (name == "rateApp") {
        rateApp();
    } else if (name == "submitSurvey") {
        std::optional<std::string> result;
        if (const Value* survey = payload.find("survey"); survey && !survey->isNull())
            result = survey->asString() ? *survey->asString() : survey->toJSONString();
        submitSurvey(std::move(result));
    } else if (name == "cancelSurvey") {
        // A missing surveyId, or one that is not a 64-bit number, drops the message and nothing
        // reaches the facade.
        auto surveyId = qoSurveyIdFromValue(payload.find("surveyId"));
        if (!surveyId) {
            QoLogger::logFrom(operation, "surveyId is not a 64-bit number: %@", payload["surveyId"].description());
            return;
        }
        std::optional<std::string> reason;
        // The reason is optional, but a present non-null value that is not text drops the whole
        // message.
        if (const Value* value = payload.find("reason"); value && !value->isNull()) {
            if (!value->asString()) {
                QoLogger::logFrom(operation, "reason is not text: %@", value->description());
                return;
            }
            reason = *value->asString();
        }
        cancelSurvey(*surveyId, std::move(reason));
    } else if (name == "email") {
        std::optional<std::string> to;
        std::optional<std::string> subject;
        // If either field is Invalid the message is rejected. Absent fields are allowed and are
        // simply not set on the composer.
        if (readHeaderText(payload, "To", to) == HeaderText::Invalid || readHeaderText(payload, "Subject", subject) == HeaderText::Invalid) {
            QoLogger::logFrom(operation, "To and Subject must be text on one line: %@", payload.description());
            return;
        }
        email(to, subject);
    } else {
        QoLogger::logFrom(operation, "Unkown JS event with message: %@", name);
    }
}

void QoSurveyViewController::rateApp()
{
    mainQueue()->async([] { platform::services::RatingsOpener::shared().openRatingsPage(); });
}

void QoSurveyViewController::submitSurvey(std::optional<std::string> result)
{
    QoLogger::logFrom("-[QoSurveyViewController submitSurvey:]", "submitSurvey :%@", result);
    facade()->submitSurveyWithResult(std::move(result));
    // Skipped while m_dismissable is false, that is, during the composer's presentation; the
    // facade is told either way.
    if (m_dismissable)
        close();
}

void QoSurveyViewController::cancelSurvey(int64_t surveyId, std::optional<std::string> reason)
{
    QoLogger::logFrom("-[QoSurveyViewController cancelSurvey:reason:]", "cancelSurvey :%lu", surveyId);
    // A reason equal to the text "undefined" is passed on as no reason.
    if (reason && *reason == "undefined")
        reason.reset();
    facade()->cancelSurveyWithID(surveyId, std::move(reason));
    if (m_dismissable)
        close();
}

void QoSurveyViewController::close()
{
    // Dismissal is posted to the main queue and abandoned if the controller is gone or not
    // presented. tearDown runs once the dismissal animation completes.
    std::weak_ptr<QoSurveyViewController> weak = std::static_pointer_cast<QoSurveyViewController>(shared_from_this());
    mainQueue()->async([weak] {
        auto strong = weak.lock();
        if (!strong || !strong->presentingViewController())
            return;
        strong->dismissViewControllerAnimated(true, [weak] {
            if (auto survey = weak.lock())
                survey->tearDown();
        });
    });
}

void QoSurveyViewController::email(const std::optional<std::string>& to, const std::optional<std::string>& subject)
{
    using platform::services::MailComposeViewController;
    // Without mail support the request is dropped and nothing is reported to the page.
    if (!MailComposeViewController::canSendMail())
        return;
    // m_dismissable stays false from here until the composer's presentation completes, so close()
    // is not attempted while that presentation is under way.
    m_dismissable = false;
    auto composer = std::make_shared<MailComposeViewController>();
    auto self = std::static_pointer_cast<QoSurveyViewController>(shared_from_this());
    composer->setMailComposeDelegate(self);
    if (to)
        composer->setToRecipients({ *to });
    if (subject)
        composer->setSubject(*subject);
    std::weak_ptr<QoSurveyViewController> weak = self;
    mainQueue()->async([weak, composer] {
        auto strong = weak.lock();
        if (!strong)
            return;
        strong->presentViewController(composer, true, [weak] {
            if (auto survey = weak.lock())
                survey->m_dismissable = true;
        });
    });
}

// Whatever the result or error, the composer is dismissed first, then the survey screen, and then
// the screen is torn down. Finishing a mail therefore always closes the survey.
void QoSurveyViewController::mailComposeControllerDidFinish(platform::services::MailComposeViewController& composer,
    platform::services::MailComposeResult, std::optional<platform::core::Error>)
{
    std::weak_ptr<QoSurveyViewController> weak = std::static_pointer_cast<QoSurveyViewController>(shared_from_this());
    // The shared reference keeps the composer alive until its dismissal has been started on the
    // main queue.
    auto composerRef = std::static_pointer_cast<platform::services::MailComposeViewController>(composer.shared_from_this());
    mainQueue()->async([weak, composerRef] {
        composerRef->dismissViewControllerAnimated(true, [weak] {
            auto survey = weak.lock();
            if (!survey || !survey->presentingViewController())
                return;
            survey->dismissViewControllerAnimated(true, [weak] {
                if (auto closed = weak.lock())
                    closed->tearDown();
            });
        });
    });
}

}
