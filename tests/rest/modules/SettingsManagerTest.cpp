/*
 * Tests of SettingsManager on three levels. Direct calls check pattern matching, registration
 * rules, how the answers of several components combine, and exceptions. The manager as a module
 * behind a fake controller checks the PUT /configuration route, lenient base64 decoding, keeping
 * content out of the log, one-at-a-time calls and the retry worker, which is driven by a manual
 * virtual clock. Settings files in gSettingsDir are applied at start. The case tables feed
 * parameterized suites, and each case's name becomes the test name through PrintTo and the name
 * generator.
 */
#include <chrono>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeComponents.h"
#include "LogCapture.h"
#include "RestModuleFakes.h"
#include "VirtualWaitClock.h"
#include "common/Base64.h"
#include "common/Json.h"
#include "modules/ModuleManager.h"
#include "rest/SettingsManager.h"

namespace Zembrix::Kzp::Test {
namespace {

using ::testing::ElementsAre;
using Status = ConfigurableComponent::ConfigStatus;

const char* const kUpt = "uninstall-protection-timeouts";

// A module that is no Module cannot be held.
class BareComponent : public ConfigurableComponent {
public:
    ConfigStatus Configure(const std::string&, const std::string&) override { return ConfigStatus::OK; }
};

struct MatchCase {
    const char* name;
    const char* pattern;
    const char* setting;
    // matches says whether offering setting to a component registered under pattern should reach
    // it.
    bool matches;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// The cases show the pattern is a regular expression matched against the whole name, ignoring
// letter case. "proxy" does not match "http-proxy-settings", while "proxy-.*" matches
// "Proxy-HTTP".
const MatchCase kMatchCases[] = {
    {"ExactName", "uninstall-protection-timeouts", "uninstall-protection-timeouts", true},
    {"OtherLetterCase", "uninstall-protection-timeouts", "UNINSTALL-Protection-Timeouts", true},
    {"SuffixRejected", "uninstall-protection-timeouts", "uninstall-protection-timeouts.json", false},
    {"PrefixRejected", "uninstall-protection-timeouts", "uninstall-protection", false},
    {"WholeNameOnly", "proxy", "http-proxy-settings", false},
    {"PatternWildcard", "proxy-.*", "Proxy-HTTP", true},
    {"Alternation", "a|b", "b", true},
};

class SettingsPatternTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SettingsPatternTest, MatchesTheWholeNameIgnoringCase) {
    FakeComponent component;
    SettingsManager manager;
    manager.RegisterConfigurableComponent(GetParam().pattern, component);

    // Recognition, the returned word and the call count must all agree with matches.
    EXPECT_EQ(manager.IsConfigNameRecognized(GetParam().setting), GetParam().matches);
    EXPECT_EQ(manager.MatchAndConfigure(GetParam().setting, "{}"),
              GetParam().matches ? SettingsManager::kSucceeded : SettingsManager::kNotRecognized);
    EXPECT_EQ(component.Calls().size(), GetParam().matches ? 1u : 0u);
}

// The generator uses the case name as the test name, so each name must be a valid gtest identifier
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsPatternTest, ::testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsRegistration, RejectsBadPatternsAndDuplicates) {
    FakeComponent first;
    FakeComponent second;
    BareComponent bare;
    SettingsManager manager;

    try {
        manager.RegisterConfigurableComponent("(unclosed", first);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        // A pattern that does not compile is a std::logic_error whose message quotes the pattern.
        EXPECT_THAT(e.what(), ::testing::StartsWith("Invalid regex pattern '(unclosed': "));
    }
    manager.RegisterConfigurableComponent(kUpt, first);
    try {
        // The same component under the same pattern a second time is a duplicate, and the message
        // names the pattern.
        manager.RegisterConfigurableComponent(kUpt, first);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Duplicate component id uninstall-protection-timeouts");
    }
    // Another component under the same pattern, and a second pattern of the first.
    manager.RegisterConfigurableComponent(kUpt, second);
    manager.RegisterConfigurableComponent("other", first);
    // BareComponent is a ConfigurableComponent but not a Module, and registering it throws
    // std::bad_cast.
    EXPECT_THROW(manager.RegisterConfigurableComponent("bare", bare), std::bad_cast);

    // Both components under kUpt are called once each; "other" does not match, so first is not
    // called a second time.
    EXPECT_EQ(manager.MatchAndConfigure(kUpt, "x"), SettingsManager::kSucceeded);
    EXPECT_EQ(first.Calls().size(), 1u);
    EXPECT_EQ(second.Calls().size(), 1u);
}

struct OutcomeCase {
    const char* name;
    // Each entry is the single answer of one component registered under kUpt.
    std::vector<Status> answers;  // one per matching component
    const char* word;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// Retry outranks Failed, and Failed outranks OK, whatever the order. For example {Failed, Retry}
// gives "queued" and {OK, Failed, OK} gives "failed".
const OutcomeCase kOutcomeCases[] = {
    {"AllOk", {Status::OK, Status::OK}, "succeeded"},
    {"OneFailed", {Status::OK, Status::Failed}, "failed"},
    {"FailedFirst", {Status::Failed, Status::OK}, "failed"},
    {"RetryBeatsFailed", {Status::Failed, Status::Retry}, "queued"},
    {"RetryFirst", {Status::Retry, Status::Failed}, "queued"},
    {"RetryAndOk", {Status::Retry, Status::OK}, "queued"},
    {"ThreeWay", {Status::OK, Status::Failed, Status::OK}, "failed"},
};

class SettingsOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SettingsOutcomeTest, StrongestOutcomeWinsAndEveryComponentIsCalled) {
    std::vector<std::unique_ptr<FakeComponent>> components;
    SettingsManager manager;
    for (Status answer : GetParam().answers) {
        components.push_back(std::make_unique<FakeComponent>());
        components.back()->answers = {answer};
        manager.RegisterConfigurableComponent(kUpt, *components.back());
    }
    // Every component is still called even after an earlier one has answered Failed or Retry.
    EXPECT_EQ(manager.MatchAndConfigure(kUpt, "{}"), GetParam().word);
    for (const auto& component : components) {
        EXPECT_EQ(component->Calls().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsOutcomeTest, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsOffer, ThrowingComponentCountsAsFailedAndIsLogged) {
    LogCapture log;
    FakeComponent component;
    // The thrown exception is caught and turned into kFailed. The log line names the pattern and
    // quotes what() ("bad value").
    component.answer = [](const std::string&) -> Status { throw std::runtime_error("bad value"); };
    SettingsManager manager;
    manager.RegisterConfigurableComponent(kUpt, component);

    EXPECT_EQ(manager.MatchAndConfigure(kUpt, "{}"), SettingsManager::kFailed);
    EXPECT_TRUE(log.Has("SettingsManager", error,
                        "Configurable component uninstall-protection-timeouts threw an exception: bad value"));
}

TEST(SettingsOffer, ComponentUnderTwoMatchingPatternsIsCalledTwice) {
    FakeComponent component;
    SettingsManager manager;
    manager.RegisterConfigurableComponent(kUpt, component);
    // Both patterns match kUpt, so the same component is called once for each registration.
    manager.RegisterConfigurableComponent("uninstall-.*", component);
    EXPECT_EQ(manager.MatchAndConfigure(kUpt, "c"), SettingsManager::kSucceeded);
    EXPECT_EQ(component.Calls().size(), 2u);
}

TEST(SettingsOffer, UnknownAndEmptyNames) {
    LogCapture log;
    FakeComponent component;
    SettingsManager manager;
    manager.RegisterConfigurableComponent(kUpt, component);

    EXPECT_EQ(manager.MatchAndConfigure("", "c"), SettingsManager::kNotRecognized);
    // An empty name is answered as not recognized without any SettingsManager log line, while
    // "proxy" below is logged as an error.
    EXPECT_EQ(log.Count("SettingsManager", ""), 0u) << log.AllText();

    EXPECT_EQ(manager.MatchAndConfigure("proxy", "c"), SettingsManager::kNotRecognized);
    EXPECT_TRUE(log.Has("SettingsManager", error, "No configurable component accepts proxy"));
}

TEST(SettingsOffer, AnswerOutsideTheEnumerationIsALogicError) {
    FakeComponent component;
    // 7 is not one of the enumeration's values, so the answer is outside it.
    component.answers = {static_cast<Status>(7)};
    SettingsManager manager;
    manager.RegisterConfigurableComponent(kUpt, component);
    EXPECT_THROW(manager.MatchAndConfigure(kUpt, "c"), std::logic_error);
    // The mutex was released: the manager still answers.
    EXPECT_TRUE(manager.IsConfigNameRecognized(kUpt));
}

// ---------------------------------------------------------------------------
// The module in the framework: route, worker, settings files.

std::string gSettingsDir;

// One element of a PUT "/configuration" body.
std::string Item(const std::string& name, const std::string& content) {
    // The content is base64-encoded, as the route expects in "data".
    return "{\"name\":\"" + name + "\",\"data\":\"" + EncodeStringBase64(content) + "\"}";
}

Module* NewTestSettingsManager() {
    return new SettingsManager([] { return gSettingsDir; });
}

class SettingsModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The global is set before the module is created. The lambda in NewTestSettingsManager
        // reads it whenever it is called.
        gSettingsDir = dir_.Path();
        // The shared record of component calls is cleared so that calls from earlier tests do not
        // count.
        AllComponentCalls().clear();
        controller_ = &AddFakeController();
        RegisterModule<>("SettingsManager")
            .Implements<SettingsManagerInterface>()
            .CreateFromFunc<&NewTestSettingsManager>();
    }
    void TearDown() override { manager_.Destroy(); }

    Rest::RestResponse Put(const std::string& body) {
        // The request goes straight to the registered handler through the fake controller, with no
        // HTTP involved.
        return controller_->Call(Rest::RestOperation::PUT, "/configuration", body);
    }

    ScratchDir dir_;
    FakeController* controller_ = nullptr;
    ModuleManager manager_;
};

TEST_F(SettingsModuleTest, RouteIsTulvonOnlyAndGoesAtFinish) {
    manager_.StartAllModules();
    ASSERT_TRUE(controller_->Has(Rest::RestOperation::PUT, "/configuration"));
    // The route's authorize callback must be Role::TulvonAuthorizeCb.
    EXPECT_TRUE(IsCallback(controller_->Get(Rest::RestOperation::PUT, "/configuration").authorize,
                           &Role::TulvonAuthorizeCb));
    manager_.Destroy();
    // The route is added at start and removed at Destroy, in that order.
    EXPECT_THAT(RouteJournal(), ElementsAre("+PUT /configuration", "-PUT /configuration"));
}

struct PutCase {
    const char* name;
    std::string body;
    int status;
    std::string reply;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const PutCase& c, std::ostream* os) { *os << c.name; }

const std::string kOk = "{\"configuration\":\"uninstall-protection-timeouts\",\"status\":\"succeeded\"}";

// Any unrecognized setting makes the reply 500, while all-recognized or empty arrays give 200.
// Array elements that are not objects, lack data or have a non-string name are skipped without a
// status. A body that is not a JSON array gets 400 and plain text.
const PutCase kPutCases[] = {
    {"EmptyArray", "[]", 200, "{\"configurations\":[]}"},
    {"OneAccepted", "[" + Item(kUpt, "{}") + "]", 200, "{\"configurations\":[" + kOk + "]}"},
    {"AcceptedAndUnknown", "[" + Item(kUpt, "{}") + "," + Item("nobody", "{}") + "]",
     500,
     "{\"configurations\":[" + kOk + ",{\"configuration\":\"nobody\",\"status\":\"not recognized\"}]}"},
    {"MalformedElementsSkipped",
     "[5,{\"name\":\"nobody\"},{\"name\":1,\"data\":\"e30=\"}," + Item(kUpt, "{}") + "]", 200,
     "{\"configurations\":[" + kOk + "]}"},
    {"Object", "{\"name\":\"x\",\"data\":\"e30=\"}", 400, "Cannot parse request body."},
    {"NotJson", "[{", 400, "Cannot parse request body."},
    {"Empty", "", 400, "Cannot parse request body."},
    {"String", "\"[]\"", 400, "Cannot parse request body."},
};

class SettingsPutTest : public SettingsModuleTest, public ::testing::WithParamInterface<PutCase> {};

TEST_P(SettingsPutTest, AnswersOneStatusPerSetting) {
    FakeComponent& component = AddRegisteringComponent<1>("RemInstManager", {kUpt});
    manager_.StartAllModules();
    const Rest::RestResponse reply = Put(GetParam().body);
    EXPECT_EQ(static_cast<int>(reply.code), GetParam().status);
    EXPECT_EQ(reply.body, GetParam().reply);
    // Only kOk contains "succeeded", so the component must be called exactly when the expected
    // reply lists it.
    const bool offered = GetParam().reply.find("succeeded") != std::string::npos;
    EXPECT_THAT(component.Calls(), ::testing::SizeIs(offered ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsPutTest, ::testing::ValuesIn(kPutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsModuleTest, PutDecodesBase64Leniently) {
    // The component takes the three names used in the body below.
    FakeComponent& component = AddRegisteringComponent<1>("RemInstManager", {"a", "b", "c"});
    manager_.StartAllModules();
    // "hello" with a line break inside, "hi" and "hey" without padding.
    const Rest::RestResponse reply =
        Put("[{\"name\":\"a\",\"data\":\"aGVs\\nbG8=\"},{\"name\":\"b\",\"data\":\"aGk\"},"
            "{\"name\":\"c\",\"data\":\"aGV5\"}]");
    EXPECT_EQ(static_cast<int>(reply.code), 200);
    // The expected calls show that for "a" only the text before the line break reaches the
    // component, and that unpadded data for "b" is accepted.
    EXPECT_THAT(component.Calls(), ElementsAre("a=hel", "b=hi", "c=hey"));
}

TEST_F(SettingsModuleTest, SettingContentNeverReachesTheLog) {
    LogCapture log;
    const std::string secret = "S3cr3t-Planted-Value";
    FakeComponent& component = AddRegisteringComponent<1>("RemInstManager", {kUpt, "broken"});
    // "broken" answers Failed so that a failing setting is covered as well.
    component.answer = [](const std::string& name) { return name == "broken" ? Status::Failed : Status::OK; };
    // A settings file holding the secret is applied at start as well.
    dir_.Write(kUpt, "{\"password\":\"" + secret + "\"}");
    manager_.StartAllModules();

    Put("[" + Item(kUpt, secret) + "," + Item("broken", secret) + "]");
    Put("[{\"name\":\"" + std::string(kUpt) + "\",\"data\":\"" + secret);  // unparsable
    // This checks the secret really reached the component, so its absence from the log below means
    // something.
    ASSERT_THAT(component.Calls(), ::testing::Contains(::testing::HasSubstr(secret)));
    manager_.Destroy();

    const std::string all = log.AllText();
    EXPECT_THAT(all, ::testing::HasSubstr("Cannot parse json"));
    EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr(secret)));
    // Neither the secret nor its base64 form may appear anywhere in the log.
    EXPECT_THAT(all, ::testing::Not(::testing::HasSubstr(EncodeStringBase64(secret))));
}

TEST_F(SettingsModuleTest, ConcurrentPutsReachAComponentOneAtATime) {
    OverlapProbe probe;
    FakeComponent& component = AddRegisteringComponent<1>("RemInstManager", {kUpt, "other"});
    component.answer = [&probe](const std::string&) {
        // The probe records whether two calls were ever inside the component at the same time.
        probe.Visit();
        return Status::OK;
    };
    manager_.StartAllModules();

    constexpr std::size_t kRequests = 4;
    std::vector<int> codes(kRequests);
    RunTogether(kRequests, [&](std::size_t i) {
        // Odd i uses kUpt and even i uses "other". Both names belong to one component, so the
        // calls must be taken one at a time across different names too.
        codes[i] = static_cast<int>(Put("[" + Item(i % 2 ? kUpt : "other", "{}") + "]").code);
    });

    EXPECT_FALSE(probe.Overlapped());
    EXPECT_EQ(probe.Visits(), kRequests);
    EXPECT_THAT(codes, ::testing::Each(200));
}

TEST_F(SettingsModuleTest, QueuedSettingIsRetriedEverySecondUntilFinal) {
    // In Manual mode a wait ends only when the test advances the clock.
    ScopedVirtualClock clock(VirtualWaitClock::Mode::Manual);
    FakeComponent& component = AddRegisteringComponent<1>("RemInstManager", {kUpt});
    component.answers = {Status::Retry, Status::Retry, Status::Retry, Status::OK};
    manager_.StartAllModules();
    // The worker is waiting before the first setting is offered, so the counts of passes below
    // start from a known state.
    ASSERT_TRUE(clock->AwaitWaiters(1));

    auto* settings = dynamic_cast<SettingsManager*>(manager_.GetModule<SettingsManagerInterface>().Get());
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->MatchAndConfigure(kUpt, "v1"), SettingsManager::kQueued);
    // A second Retry before the worker's pass replaces the pending content.
    EXPECT_EQ(settings->MatchAndConfigure(kUpt, "v2"), SettingsManager::kQueued);

    // One worker pass: advance a second and wait until the worker waits anew.
    const auto pass = [&] {
        // A pass counts as finished once the worker has asked for a new wait after the advance.
        const std::size_t waits = clock->Requested().size();
        clock->Advance(std::chrono::seconds(1));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (clock->Requested().size() <= waits && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return clock->Requested().size() > waits;
    };
    ASSERT_TRUE(pass());
    // Pass one retries v2 and gets the third Retry, which makes three calls. Pass two gets OK,
    // which makes four.
    EXPECT_EQ(component.Calls().size(), 3u);
    ASSERT_TRUE(pass());
    EXPECT_EQ(component.Calls().size(), 4u);
    // The final answer dropped the entry: the next pass calls nobody.
    ASSERT_TRUE(pass());
    EXPECT_THAT(component.Calls(), ElementsAre(std::string(kUpt) + "=v1", std::string(kUpt) + "=v2",
                                               std::string(kUpt) + "=v2", std::string(kUpt) + "=v2"));
    // Every wait the worker asked for was exactly one second.
    for (auto requested : clock->Requested()) {
        EXPECT_EQ(requested, std::chrono::seconds(1));
    }
    manager_.Destroy();
}

TEST_F(SettingsModuleTest, FinishDropsPendingSettingsAndEndsTheWorker) {
    ScopedVirtualClock clock(VirtualWaitClock::Mode::Manual);
    FakeComponent& component = AddRegisteringComponent<1>("RemInstManager", {kUpt});
    component.answers = {Status::Retry};
    manager_.StartAllModules();
    ASSERT_TRUE(clock->AwaitWaiters(1));
    auto* settings = dynamic_cast<SettingsManager*>(manager_.GetModule<SettingsManagerInterface>().Get());
    EXPECT_EQ(settings->MatchAndConfigure(kUpt, "v"), SettingsManager::kQueued);

    // Teardown waits for the worker; without an advance of the clock it
    // returns only if the stop ended the worker's wait.
    manager_.Destroy();
    // Only the direct call was made; the queued setting was dropped at Destroy without a retry.
    EXPECT_EQ(ComponentCallsSoFar().size(), 1u);
}

// ---------------------------------------------------------------------------
// Settings files.

struct FilesCase {
    const char* name;
    // These are the files written to the settings directory as name and content pairs. calls lists
    // the component calls expected, in order.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> calls;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.name; }

// A file is offered under its own name, and a "local-" file overrides the plain one. Content is
// written back out, so "{ \"a\" : 1 }" becomes "{\"a\":1}". Invalid JSON or null is offered as
// empty text. "LOCAL-" and ".json" are not stripped, so those names match nothing. Files are
// offered in name order, so "a" comes before "b".
const FilesCase kFilesCases[] = {
    {"PlainFile", {{kUpt, "{ \"a\" : 1 }"}}, {std::string(kUpt) + "={\"a\":1}"}},
    {"LocalOverridesPlain", {{kUpt, "{\"a\":1}"}, {std::string("local-") + kUpt, "{\"a\":2}"}},
     {std::string(kUpt) + "={\"a\":2}"}},
    {"LocalAlone", {{std::string("local-") + kUpt, "[1]"}}, {std::string(kUpt) + "=[1]"}},
    {"InvalidJsonOfferedEmpty", {{kUpt, "{not json"}}, {std::string(kUpt) + "="}},
    {"NullOfferedEmpty", {{kUpt, "null"}}, {std::string(kUpt) + "="}},
    {"UnrecognizedSkipped", {{"other", "{}"}, {"LOCAL-" + std::string(kUpt), "{}"}}, {}},
    {"ExtensionNotStripped", {{std::string(kUpt) + ".json", "{}"}}, {}},
    {"NamesInOrder", {{"b", "2"}, {"a", "1"}}, {"a=1", "b=2"}},
    // The offered text is the file written back out, which nesting beyond the
    // limit could not survive: such a file does not parse.
    {"NestedToTheLimitOffered",
     {{kUpt, std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']')}},
     {std::string(kUpt) + "=" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']')}},
    {"NestedBeyondTheLimitOfferedEmpty",
     {{kUpt, std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']')}},
     {std::string(kUpt) + "="}},
};

class SettingsFilesTest : public SettingsModuleTest, public ::testing::WithParamInterface<FilesCase> {};

TEST_P(SettingsFilesTest, AppliesTheSettingsDirectoryAtStart) {
    // "a" and "b" are included so that the NamesInOrder files are recognized.
    FakeComponent& component = AddRegisteringComponent<1>("RemInstManager", {kUpt, "a", "b"});
    for (const auto& [name, text] : GetParam().files) {
        dir_.Write(name, text);
    }
    manager_.StartAllModules();
    EXPECT_EQ(component.Calls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsFilesTest, ::testing::ValuesIn(kFilesCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsModuleTest, DirectoriesAndUnreadableEntriesAreSkipped) {
    LogCapture log;
    FakeComponent& component = AddRegisteringComponent<1>("RemInstManager", {kUpt, "other"});
    boost::filesystem::create_directory(dir_.File(kUpt));
    // A directory named like a setting and a symlink to a missing file are both skipped without
    // any error in the log.
    boost::filesystem::create_symlink(dir_.File("missing"), dir_.File("other"));
    manager_.StartAllModules();
    EXPECT_TRUE(component.Calls().empty());
    EXPECT_EQ(log.Count("SettingsManager", error, ""), 0u) << log.AllText();
}

TEST_F(SettingsModuleTest, MissingDirectoryIsLoggedAndTheStartGoesOn) {
    LogCapture log;
    // The directory is changed after SetUp; the lambda reads the global when the module is
    // created, so the absent path is the one used.
    gSettingsDir = dir_.File("absent");
    AddRegisteringComponent<1>("RemInstManager", {kUpt});
    manager_.StartAllModules();
    EXPECT_TRUE(log.Has("SettingsManager", error, "Invalid config path \"" + dir_.File("absent") + "\""))
        << log.AllText();
}

TEST_F(SettingsModuleTest, FailedFileSettingIsWarned) {
    LogCapture log;
    FakeComponent& component = AddRegisteringComponent<1>("RemInstManager", {kUpt});
    component.answers = {Status::Failed};
    dir_.Write(kUpt, "{}");
    manager_.StartAllModules();
    // A Failed answer to a file setting at start is logged as a warning, not as an error.
    EXPECT_TRUE(log.Has("SettingsManager", warning, "Failed to apply configuration: uninstall-protection-timeouts"));
}

}  // namespace
}  // namespace Zembrix::Kzp::Test
