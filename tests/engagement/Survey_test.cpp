// The survey screen on real WebKit: shown by the host as a form sheet over the key window,
// our survey page drawn in the window's screenshot, its messages, the mail flow, and the
// handler gone once it closed.

#include "HostTestBundle.h"

#include "engagement/QoLogger.h"
#include "engagement/QoSDK.h"
#include "engagement/QoSDKDownloader.h"
#include "engagement/QoSDKWebview.h"
#include "engagement/QoSurveyViewController.h"
#include "platform/core/Log.h"
#include "platform/net/Reachability.h"
#include "platform/services/MailComposer.h"
#include "platform/services/RatingsOpener.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace engagement_test;
using platform::core::Value;
using namespace std::chrono_literals;

namespace {

// Unlike the other survey tests, this data also carries a `mail` field. Tests compare it only
// after parsing, so spacing and key order do not matter.
const char* kSurveyData = R"js({"surveyId":12,"title":"Your paper","question":"How do you like the new layout?","answers":["Very much","It is fine","Not at all"],"mail":"readers@nuvarel.example"})js";

// Each channel may differ by up to 24 from the target, which allows for scaling and blending in
// the screenshot.
bool near(platform::ui::Pixel pixel, int r, int g, int b)
{
    return std::abs(pixel.r - r) <= 24 && std::abs(pixel.g - g) <= 24 && std::abs(pixel.b - b) <= 24;
}

class SurveyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NV_SKIP_WITHOUT_DISPLAY();
        HostTestBundle::shared().reset();
        platform::net::Reachability::reset();
        // Mail sending is switched on for each test, so an `email` message shows the composer.
        // WithoutMail switches it off.
        platform::services::MailComposeViewController::setCanSendMail(true);
        platform::ui::Device::current().configure(platform::ui::DeviceProfile::pad());
        nv::QoSDKDownloader::setBundleOrigin("https://127.0.0.1:" + std::to_string(test_support::freeLoopbackPort()));
        nv::QoSDK::setDebugEnabled(true, std::nullopt);
        window = std::make_shared<platform::ui::Window>();
        root = std::make_shared<platform::ui::ViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        sdk = nv::QoSDK::create();
        bool started = false;
        sdk->initWithQOTag(std::string("tag"), [&](bool) { started = true; });
        // With no cap given, `waitUntil` uses its own default timeout.
        ASSERT_TRUE(waitUntil([&] { return started; }));
        ASSERT_TRUE(sdk->isLoaded());
    }
    void TearDown() override
    {
        nv::QoSDK::setDebugEnabled(false, std::nullopt);
        sdk.reset();
        root.reset();
        window.reset();
        platform::ui::Application::shared().resetForTesting();
        platform::ui::Device::current().configure(platform::ui::DeviceProfile::phone());
        settle(20ms);
    }

    platform::web::WebView& sdkView() { return *sdk->qoSdkWebView()->sdkWebView(); }
    void postToHost(const std::string& body)
    {
        ASSERT_TRUE(evaluate(sdkView(), "window.webkit.messageHandlers.QONative.postMessage(" + body + "); true").ok());
    }
    // Asks for a survey the way the bundle does and waits until its page shows it.
    std::shared_ptr<nv::QoSurveyViewController> showSurvey(const std::shared_ptr<platform::ui::ViewController>& presenter)
    {
        // Unlike the other survey tests, the presenter is passed in, because ThePresenterRule
        // shows the survey over a tab bar instead of the root.
        postToHost("{ message: 'showSurvey', payload: { surveyId: 12, surveyData: " + Value(kSurveyData).toJSONString() + ", cancelable: true } }");
        std::shared_ptr<nv::QoSurveyViewController> survey;
        waitUntil([&] {
            survey = std::dynamic_pointer_cast<nv::QoSurveyViewController>(presenter->presentedViewController());
            // The survey's web view must also exist before its page is polled below.
            return survey && !survey->isBeingPresented() && survey->surveyWebview();
        });
        if (!survey)
            return nullptr;
        // The result of this wait is ignored, so a survey whose page never reached `ready` is
        // still returned.
        waitUntil([&] {
            auto ready = evaluate(*survey->surveyWebview(), "document.getElementById('survey').className");
            return ready.ok() && *ready == Value("ready");
        });
        return survey;
    }
    void postToSurvey(nv::QoSurveyViewController& survey, const std::string& body)
    {
        // Posts to SurveyNative in the survey's own web view, as its page would.
        ASSERT_TRUE(evaluate(*survey.surveyWebview(), "window.webkit.messageHandlers.SurveyNative.postMessage(" + body + "); true").ok());
    }
    bool waitClosed(const std::shared_ptr<platform::ui::ViewController>& presenter)
    {
        return waitUntil([&] { return !presenter->presentedViewController(); });
    }
    Value hostCalls()
    {
        return recordedCalls(sdkView());
    }
    Value waitForHostCalls(size_t count)
    {
        Value list;
        waitUntil([&] {
            list = hostCalls();
            return list.asList()->size() >= count;
        });
        // After the count is reached, it waits 200 ms and reads the list again, so late extra
        // calls show up and exact-size checks can catch them.
        settle(200ms);
        return hostCalls();
    }

    std::shared_ptr<platform::ui::Window> window;
    std::shared_ptr<platform::ui::ViewController> root;
    std::shared_ptr<nv::QoSDK> sdk;
    platform::core::LogCapture log;
};

TEST_F(SurveyTest, ShowsAsAFormSheetWhosePageIsInTheScreenshotAndATapSubmits)
{
    auto survey = showSurvey(root);
    ASSERT_TRUE(survey);
    EXPECT_EQ(survey->modalPresentationStyle(), platform::ui::ModalPresentationStyle::FormSheet);
    EXPECT_EQ(survey->surveyID(), 12);
    EXPECT_TRUE(survey->isCancelable());
    EXPECT_EQ(Value::parseJSON(survey->surveyData()), Value::parseJSON(kSurveyData));
    EXPECT_TRUE(log.contains("runJavascipt: javascript:Survey.newSurvey({"));

    auto& page = *survey->surveyWebview();
    // The centre of the first answer button, in page coordinates.
    auto box = evaluate(page, "(function () { var r = document.querySelector('#answers button').getBoundingClientRect();"
                              " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    ASSERT_TRUE(box.ok());
    platform::ui::Point inPage { *item(*box, 0).asDouble(), *item(*box, 1).asDouble() };
    bool refreshed = false;
    // The snapshot is refreshed and must report success before rendering, so the screenshot holds
    // the current page content.
    page.refreshSnapshot([&](bool ok) { refreshed = ok; });
    ASSERT_TRUE(waitUntil([&] { return refreshed; }));
    auto frame = survey->view()->frame();
    // On the pad profile the form sheet is 540 by 620.
    EXPECT_EQ(frame.width, 540);
    EXPECT_EQ(frame.height, 620);
    auto shot = platform::ui::renderView(*window, 2);
    ASSERT_FALSE(shot.isNull());
    // The first answer's yellow button and the dark page around it.
    EXPECT_TRUE(near(shot.pixelAtPoint({ frame.x + inPage.x, frame.y + inPage.y }), 0xff, 0xd2, 0x3f));
    // Samples 6 points inside the sheet's bottom-left corner.
    EXPECT_TRUE(near(shot.pixelAtPoint({ frame.x + 6, frame.y + frame.height - 6 }), 0x0b, 0x1f, 0x3a));

    // Clicking the first answer submits it, and the screen closes.
    page.clickAt(inPage);
    ASSERT_TRUE(waitClosed(root));
    auto calls = waitForHostCalls(2);
    EXPECT_EQ(callNames(calls), (std::vector<std::string> { "initialize", "submitSurvey" }));
    // The first argument is a JSON string. It is parsed, so key order and spacing do not affect
    // the comparison.
    EXPECT_EQ(Value::parseJSON(*item(item(calls, 1)["args"], 0).asString()), Value::parseJSON(R"({"id":12,"answer":"Very much"})"));
    // Closed: the handler and the web view are gone.
    EXPECT_FALSE(survey->surveyWebview());
}

TEST_F(SurveyTest, MessagesReachTheBundleAndCloseTheScreen)
{
    struct Case {
        const char* body;
        // Cases whose `closes` is false expect the message to be dropped: no call and the screen
        // stays up.
        std::vector<Value> args; // of the call that reaches the bundle; empty: none
        const char* call;
        bool closes;
    };
    // Dropped: a numeric `reason`, a string `surveyId`, a wrongly capitalised message name, a bare
    // string, and an email whose To field holds a newline. A `reason` of `'undefined'` counts as
    // no reason. A missing `surveyId` becomes 0, and -5.9 becomes -5. `submitSurvey` without a
    // payload sends `"(null)"`, and the `survey` object is sent as JSON.
    const Case cases[] = {
        { "{ message: 'cancelSurvey', payload: { surveyId: 12, reason: 5 } }", {}, nullptr, false },
        { "{ message: 'cancelSurvey', payload: { surveyId: '12' } }", {}, nullptr, false },
        { "{ message: 'SubmitSurvey' }", {}, nullptr, false },
        { "'submitSurvey'", {}, nullptr, false },
        { "{ message: 'email', payload: { To: 'a@b.example\\nBcc: c@d.example', Subject: 'x' } }", {}, nullptr, false },
        { "{ message: 'cancelSurvey', payload: { surveyId: 12, reason: 'undefined' } }", { 12 }, "cancelSurvey", true },
        { "{ message: 'cancelSurvey', payload: { surveyId: 12, reason: 'later' } }", { 12, "later" }, "cancelSurvey", true },
        { "{ message: 'cancelSurvey', payload: { reason: 'later' } }", { 0, "later" }, "cancelSurvey", true },
        { "{ message: 'cancelSurvey', payload: { surveyId: -5.9 } }", { -5 }, "cancelSurvey", true },
        { "{ message: 'submitSurvey' }", { "(null)" }, "submitSurvey", true },
        { "{ message: 'submitSurvey', payload: { survey: { id: 1 } } }", { "{\"id\":1}" }, "submitSurvey", true },
    };
    // A dropped message leaves the screen open for the next case.
    std::shared_ptr<nv::QoSurveyViewController> survey;
    // A new survey is shown only after the previous case closed the screen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        if (!survey)
            survey = showSurvey(root);
        ASSERT_TRUE(survey);
        size_t before = hostCalls().asList()->size();
        postToSurvey(*survey, c.body);
        if (c.closes) {
            ASSERT_TRUE(waitClosed(root));
            auto calls = waitForHostCalls(before + 1);
            // Exactly one new call, since `waitForHostCalls` waits again before its final read.
            ASSERT_EQ(calls.asList()->size(), before + 1);
            EXPECT_EQ(calls.asList()->back()["call"], Value(c.call));
            EXPECT_EQ(calls.asList()->back()["args"], Value(Value::List(c.args)));
            EXPECT_FALSE(survey->surveyWebview());
            survey.reset();
        } else {
            // The case waits briefly, then checks that the dropped message changed nothing.
            settle();
            EXPECT_EQ(root->presentedViewController(), survey);
            EXPECT_EQ(hostCalls().asList()->size(), before);
        }
    }
    // The wrongly capitalised name is logged as an unknown event, spelled as the code writes it.
    EXPECT_TRUE(log.contains("Unkown JS event with message: SubmitSurvey"));
}

TEST_F(SurveyTest, RateAppKeepsTheScreenAndTheMailFlowClosesBothWithoutAResult)
{
    auto survey = showSurvey(root);
    ASSERT_TRUE(survey);
    // The count before `rateApp` lets the wait detect exactly one new ratings request.
    size_t ratings = platform::services::RatingsOpener::shared().requestCount();
    postToSurvey(*survey, "{ message: 'rateApp' }");
    ASSERT_TRUE(waitUntil([&] { return platform::services::RatingsOpener::shared().requestCount() == ratings + 1; }));
    EXPECT_EQ(root->presentedViewController(), survey);

    // Taken before the email, so the check at the end covers the mail flow only.
    size_t before = hostCalls().asList()->size();
    postToSurvey(*survey, "{ message: 'email', payload: { To: 'readers@nuvarel.example', Subject: 'Reader survey' } }");
    std::shared_ptr<platform::services::MailComposeViewController> composer;
    ASSERT_TRUE(waitUntil([&] {
        composer = std::dynamic_pointer_cast<platform::services::MailComposeViewController>(survey->presentedViewController());
        // The wait ends once the composer is fully presented and the survey reports itself
        // dismissable.
        return composer && !composer->isBeingPresented() && survey->dismissable();
    }));
    EXPECT_EQ(composer->toRecipients(), std::vector<std::string> { "readers@nuvarel.example" });
    EXPECT_EQ(composer->subject(), "Reader survey");
    // Finishing as Sent closes both the composer and the survey, and records no call to the
    // bundle.
    composer->finish(platform::services::MailComposeResult::Sent);
    ASSERT_TRUE(waitClosed(root));
    settle();
    EXPECT_EQ(hostCalls().asList()->size(), before);
    EXPECT_FALSE(survey->surveyWebview());
}

TEST_F(SurveyTest, WithoutMailTheEmailRequestChangesNothing)
{
    platform::services::MailComposeViewController::setCanSendMail(false);
    auto survey = showSurvey(root);
    ASSERT_TRUE(survey);
    postToSurvey(*survey, "{ message: 'email', payload: { To: 'readers@nuvarel.example' } }");
    settle();
    // Without mail, no composer is presented and the screen stays dismissable. A cancel afterwards
    // still closes it.
    EXPECT_FALSE(survey->presentedViewController());
    EXPECT_TRUE(survey->dismissable());
    postToSurvey(*survey, "{ message: 'cancelSurvey', payload: { surveyId: 12, reason: 'later' } }");
    EXPECT_TRUE(waitClosed(root));
}

TEST_F(SurveyTest, ThePresenterRuleAndARefusedOrSecondSurveyLeaveNothing)
{
    // A tab bar at the root: shown over its selected controller.
    auto tabs = std::make_shared<platform::ui::TabBarController>();
    auto first = std::make_shared<platform::ui::ViewController>();
    auto second = std::make_shared<platform::ui::ViewController>();
    tabs->setViewControllers({ first, second });
    // The second tab is selected before the tab bar becomes the window's root, so the survey is
    // shown with that tab selected.
    tabs->setSelectedIndex(1);
    window->setRootViewController(tabs);
    auto survey = showSurvey(tabs);
    ASSERT_TRUE(survey);

    // One is shown: a second request is dropped.
    postToHost("{ message: 'showSurvey', payload: { surveyId: 13, surveyData: {} } }");
    EXPECT_TRUE(waitUntil([&] { return log.contains("a survey is already shown"); }));
    EXPECT_EQ(tabs->presentedViewController(), survey);
    // The first survey is closed by hand, so the presenter is free for the next step.
    tabs->dismissViewControllerAnimated(false);
    ASSERT_TRUE(waitClosed(tabs));

    // The presenter already presents another screen: refused, nothing left behind.
    auto other = std::make_shared<platform::ui::ViewController>();
    tabs->presentViewController(other, false);
    std::weak_ptr<nv::QoSurveyViewController> refused;
    // Called directly with id 14 while the tab bar already presents `other`. After a settle,
    // `other` is still presented and no survey is kept.
    sdk->qoSdkWebView()->showSurvey(14, Value::map({ { "title", "t" } }), false);
    settle();
    EXPECT_EQ(tabs->presentedViewController(), other);
    EXPECT_FALSE(sdk->qoSdkWebView()->presentedSurvey());
}

}
