/*
 * Tests the logging core from its masks to the finished line: which levels a module lets through,
 * how texts such as "stun.debug" change the masks, and how header and text are laid out.
 * LogCoreTest restarts the core and collects lines in a LogCapture, so a test can compare the
 * stored bits, read through maskOf, with the announcement of the change. LogLineTest installs a
 * callback output in unbuffered mode instead, so a line stands in callbackLines as soon as its Log
 * object is gone. The core is shared by the whole process, which is why both fixtures stop and
 * start it before each test.
 */
#include "base/log.h"

#include <pthread.h>

#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/logoutput.h"
#include "support/log_capture.h"

ZARVO_LOG_MODULE(APP_TEST);

namespace zarvo {
namespace {

// Length of the time stamp in front of the header: six digits, a '-' and twelve characters of
// time, 6 + 1 + 12 = 19.
const size_t stampWidth = 19;

// Modules numbered up to and including LOG start with info switched on; the others lack just that
// bit: 0x10F against 0x107 differs in 0x008.
LogMask::log_t defaultMask(int module) { return module <= Log::LOG ? 0x10F : 0x107; }

// Reads the mask of any module through the handle of this file's module. handle() points at the
// record of APP_TEST, so stepping back by module() gives the first record and adding the wanted
// number gives its record; this needs the records to lie in one array in module order. A stopped
// core has a null handle and yields 0, the same as a mask with everything off.
LogMask::log_t maskOf(int module)
{
    LogMask* records = ZARVO_LOG_HANDLE.handle();
    return records ? (records - ZARVO_LOG_HANDLE.module() + module)->mask_.load() : 0;
}

// Every test starts from a fresh core with default masks and a capture.
class LogCoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The restart throws away masks changed by an earlier test. The capture has to come after
        // start(), as it collects from the running core.
        LogHandle::stop();
        LogHandle::start();
        capture_.emplace();
    }
    void TearDown() override { capture_.reset(); }

    // The texts of the captured lines, without their headers.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        // A line no longer than a header is returned whole, so it shows up in a failed comparison
        // instead of turning into an empty text.
        for (const std::string& line : capture_->lines())
            result.push_back(line.size() > logHeaderWidth ? line.substr(logHeaderWidth) : line);
        return result;
    }

    std::optional<LogCapture> capture_;
};

TEST(LogStatement, DisabledLevelDoesNotEvaluateItsText)
{
    // There is no fixture here, so the test relies on trace being off for APP_TEST when it runs,
    // as it is in the default mask 0x107.
    int evaluated = 0;
    ZLOG_TRACE << (++evaluated);
    EXPECT_EQ(0, evaluated);
}

// A statement is a single statement: an else after it belongs to the caller's if.
TEST_F(LogCoreTest, StatementUnderAnIfKeepsTheCallersElse)
{
    // Info is off for APP_TEST by default, and without this both branches would stay silent. The
    // clear() then removes the announcement of the switch itself.
    Log::enableString("app_test.info", __FILE__, __LINE__);
    capture_->clear();
    for (const bool condition : {true, false}) {
        if (condition)
            ZLOG_INFO << "then";
        else
            ZLOG_INFO << "else";
    }
    EXPECT_EQ((std::vector<std::string>{"then", "else"}), texts());
}

TEST_F(LogCoreTest, DefaultMasksLetInfoThroughOnlyInConfigAndLog)
{
    for (int module = 0; module < Log::moduleCount; ++module) {
        const auto m = static_cast<Log::module_t>(module);
        EXPECT_EQ(defaultMask(module), maskOf(module)) << "module " << module;
        EXPECT_EQ(module <= Log::LOG, Log::enabled(m, LogMask::info)) << "module " << module;
        EXPECT_FALSE(Log::enabled(m, LogMask::debug)) << "module " << module;
        EXPECT_TRUE(Log::enabled(m, LogMask::admin)) << "module " << module;
    }
}

// One switch of one mask: the bits before it, the call to make, and the bits, return value and
// announcement expected from it.
struct MaskCase
{
    LogMask::log_t start;
    bool on;
    LogMask::log_t level;
    LogMask::log_t expected;
    // What the call returns: whether a bit of the level was on before it. One common bit is
    // enough, as enabling all on 0x107 returns true.
    bool wasSet;
    const char* announcement; // empty: none
};

TEST_F(LogCoreTest, SwitchingLevelsFollowsTheMaskRules)
{
    // Severity levels are cumulative: enabling one sets its bit and those of the more severe
    // levels and clears the less severe ones, so warn turns 0x11F into 0x107. Disabling one also
    // clears the less severe levels, so 0x11F without info becomes 0x107 and is announced as warn,
    // the level that is left. Types such as admin (0x100) and state (0x1000) switch only their own
    // bit. The 0x800 that comes with trace stays when the level drops again: 0x93F becomes 0x90F.
    // A call that changes nothing announces nothing.
    const MaskCase cases[] = {
        {0x107, true, LogMask::info, 0x10F, false, "Log level in module APP_TEST set to: info"},
        {0x10F, true, LogMask::debug, 0x11F, false, "Log level in module APP_TEST set to: debug"},
        {0x11F, true, LogMask::warn, 0x107, true, "Log level in module APP_TEST set to: warn"},
        {0x107, true, LogMask::trace, 0x93F, false, "Log level in module APP_TEST set to: trace"},
        {0x93F, true, LogMask::info, 0x90F, true, "Log level in module APP_TEST set to: info"},
        {0x107, true, LogMask::log, 0x97F, false, "Log level in module APP_TEST set to: log"},
        {0x11F, false, LogMask::info, 0x107, true, "Log level in module APP_TEST set to: warn"},
        {0x107, false, LogMask::admin, 0x007, true, "Log in module APP_TEST disabled for type: admin"},
        {0x107, false, LogMask::fatal, 0x100, true, "Log level in module APP_TEST set to: none"},
        {0x107, true, LogMask::state, 0x1107, false, "Log in module APP_TEST enabled for type: state"},
        {0x107, true, LogMask::all, 0xFFFFFFFF, true, "Log in module APP_TEST enabled for type: all"},
        {0xFFFFFFFF, false, LogMask::all, 0, true, "Log in module APP_TEST disabled for type: all"},
        {0x107, true, LogMask::warn, 0x107, true, ""},
        {0x107, false, LogMask::info, 0x107, false, ""},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "start 0x" << c.start << " level 0x"
                                          << c.level << (c.on ? " on" : " off"));
        // Clearing everything first makes the start mask exact. Enabling alone could keep bits of
        // the row before, such as the 0x800 left by trace.
        Log::disableEnum(Log::APP_TEST, LogMask::all, __FILE__, __LINE__);
        Log::enableEnum(Log::APP_TEST, c.start, __FILE__, __LINE__);
        // Setting up the start mask is announced as well, so only lines of the call under test may
        // remain.
        capture_->clear();

        const bool wasSet = c.on ? Log::enableEnum(Log::APP_TEST, c.level, __FILE__, __LINE__)
                                 : Log::disableEnum(Log::APP_TEST, c.level, __FILE__, __LINE__);

        EXPECT_EQ(c.expected, maskOf(Log::APP_TEST));
        EXPECT_EQ(c.wasSet, wasSet);
        // The first character tells the cases apart: an empty announcement starts with the
        // terminating NUL and expects no line at all.
        const std::vector<std::string> expected =
            *c.announcement ? std::vector<std::string>{c.announcement} : std::vector<std::string>{};
        EXPECT_EQ(expected, texts());
    }
}

// One configuration text given to enableString or disableString, the masks it changes in a core
// with default masks, and the single line it must log.
struct TextCase
{
    const char* text;
    bool enable;
    std::vector<std::pair<int, LogMask::log_t>> changed; // other modules keep their defaults
    const char* line;
};

TEST_F(LogCoreTest, EnableTextsChangeTheSelectedModulesOrReportTheText)
{
    // The lists for "*" begin at DEFAULT because the modules numbered below it, CONFIG among them,
    // are not reached by "*" and keep their own masks.
    std::vector<std::pair<int, LogMask::log_t>> allModules;
    for (int module = Log::DEFAULT; module < Log::moduleCount; ++module)
        allModules.push_back({module, 0x10F});
    std::vector<std::pair<int, LogMask::log_t>> allDebug;
    for (int module = Log::DEFAULT; module < Log::moduleCount; ++module)
        allDebug.push_back({module, 0x11F});

    // A module is found when its name begins the text, in any case, so "apple" selects APP, while
    // "app_test" selects APP_TEST and not the shorter APP. '.', '/' and '|' separate module and
    // type, but '-' does not: "APP_TEST-debug" is reported as split at the underscore. '!' and '~'
    // invert the call, so disabling "!debug" enables debug. "*.warning" is announced although the
    // masks it reaches are already 0x107. A report shows two parts if the text could be split,
    // otherwise the text as given.
    const TextCase cases[] = {
        {"*.info", true, allModules, "Log level in all modules set to: info"},
        {"*.warning", true, {}, "Log level in all modules set to: warn"},
        // Switching debug off leaves info and everything more severe.
        {"*.!debug", true, allModules, "Log level in all modules set to: info"},
        {"*.!debug", false, allDebug, "Log level in all modules set to: debug"},
        {"app_test.debug", true, {{Log::APP_TEST, 0x11F}}, "Log level in module APP_TEST set to: debug"},
        {"apple.info", true, {{Log::APP, 0x10F}}, "Log level in module APP set to: info"},
        {"config.trace", true, {{Log::CONFIG, 0x93F}}, "Log level in module CONFIG set to: trace"},
        {"CONFIGURATION.debug", true, {{Log::CONFIG, 0x11F}}, "Log level in module CONFIG set to: debug"},
        {"stun/debug", true, {{Log::STUN, 0x11F}}, "Log level in module STUN set to: debug"},
        {"transceiver|info", true, {{Log::TRANSCEIVE, 0x10F}}, "Log level in module TRANSCEIVE set to: info"},
        {"automatlst.info", true, {{Log::AUTOMATLST, 0x10F}}, "Log level in module AUTOMATLST set to: info"},
        {"stun.~admin", true, {{Log::STUN, 0x007}}, "Log in module STUN disabled for type: admin"},
        {"APP_TEST-debug", true, {}, "Log enable parameters invalid: APP TEST-debug"},
        {"XYZ.info", true, {}, "Log enable parameters invalid: XYZ info"},
        {"*.forcd", true, {}, "Log enable parameters invalid: * forcd"},
        {"*.none", true, {}, "Log enable parameters invalid: * none"},
        {"info", true, {}, "Log enable parameter invalid: info"},
        {"STUN.", true, {}, "Log enable parameter invalid: STUN."},
        {"STUN.!", true, {}, "Log enable parameter invalid: STUN.!"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << (c.enable ? " enabled" : " disabled"));
        // Each row needs a fresh core, or the masks would add up from row to row. The capture is
        // replaced too, since the old one was attached to the core just stopped.
        LogHandle::stop();
        capture_.reset();
        LogHandle::start();
        capture_.emplace();

        if (c.enable)
            Log::enableString(c.text, __FILE__, __LINE__);
        else
            Log::disableString(c.text, __FILE__, __LINE__);

        for (int module = 0; module < Log::moduleCount; ++module) {
            LogMask::log_t expected = defaultMask(module);
            for (const auto& change : c.changed)
                if (change.first == module)
                    expected = change.second;
            EXPECT_EQ(expected, maskOf(module)) << "module " << module;
        }
        EXPECT_EQ(std::vector<std::string>{c.line}, texts());
    }
}


// Texts come from the configuration file and from the controller: a NUL
// after the separator is no inversion mark.
TEST_F(LogCoreTest, ANulAfterTheSeparatorIsNoInversion)
{
    // The length must be given: built from the bare literal, the string would end at the NUL. The
    // six characters are '*', '.', NUL and "all".
    Log::enableString(std::string("*.\0all", 6), __FILE__, __LINE__);
    for (int module = 0; module < Log::moduleCount; ++module)
        EXPECT_EQ(defaultMask(module), maskOf(module)) << "module " << module;
    // Must be an ASSERT, because front() on an empty vector is undefined.
    ASSERT_EQ(1u, texts().size());
    // A find() result of 0 means that the line begins with this text; what follows holds the NUL
    // and is not compared.
    EXPECT_EQ(0u, texts().front().find("Log enable parameters invalid: * "));
}
TEST_F(LogCoreTest, SplitTextsApplyTheSameRules)
{
    // The two calls add up: debug raises 0x107 to 0x11F, then switching off admin takes away 0x100
    // and leaves 0x01F.
    Log::enableString2("tunnel", "Debug", __FILE__, __LINE__);
    Log::disableString2("tunnel", "admin", __FILE__, __LINE__);
    EXPECT_EQ(0x01Fu, maskOf(Log::TUNNEL));
    Log::enableString2("*", "nonsense", __FILE__, __LINE__);
    EXPECT_EQ(std::vector<std::string>({"Log level in module TUNNEL set to: debug",
                                        "Log in module TUNNEL disabled for type: admin",
                                        "Log enable parameters invalid: * nonsense"}),
              texts());
}

TEST(LogConvert, AcceptsTheLevelNamesOfEnableTexts)
{
    const std::pair<const char*, LogMask::log_t> accepted[] = {
        {"fatal", LogMask::fatal}, {"ERROR", LogMask::error}, {"Warning", LogMask::warn},
        {"warn", LogMask::warn},   {"info", LogMask::info},   {"debug", LogMask::debug},
        {"trace", LogMask::trace}, {"log", LogMask::log},     {"all", LogMask::all},
        {"thrd", LogMask::thrd},   {"trffc", LogMask::trffc}, {"user4", LogMask::user4},
    };
    for (const auto& c : accepted) {
        LogMask::log_t level = 0;
        EXPECT_TRUE(Log::convert(c.first, &level)) << c.first;
        EXPECT_EQ(c.second, level) << c.first;
    }
    // "none" and "forcd" are names that LogMask::name() returns, yet they are refused as input.
    // Abbreviations and trailing blanks are refused too.
    for (const char* refused : {"none", "forcd", "", "inf", "info "}) {
        // An arbitrary start value, to show that a refused name leaves the caller's variable
        // alone. The other overload returns its second argument instead.
        LogMask::log_t level = 0x77;
        EXPECT_FALSE(Log::convert(refused, &level)) << refused;
        EXPECT_EQ(0x77u, level) << refused;
        EXPECT_EQ(LogMask::debug, Log::convert(refused, LogMask::debug)) << refused;
    }
}

TEST(LogMaskName, NamesOnlyTheValuesOfTheLevelTable)
{
    EXPECT_STREQ("none", LogMask::name(0));
    EXPECT_STREQ("warn", LogMask::name(LogMask::warn));
    EXPECT_STREQ("forcd", LogMask::name(LogMask::forcd));
    EXPECT_STREQ("all", LogMask::name(LogMask::all));
    EXPECT_STREQ("????", LogMask::name(3));
    EXPECT_STREQ("????", LogMask::name(0x80));
}

TEST_F(LogCoreTest, LogSettingRestoresAllMasksAlsoIntoALaterCore)
{
    Log::enableString("*.debug", __FILE__, __LINE__);
    // The masks are copied here, after "*.debug" and before the changes below, so restore() must
    // bring back debug. CONFIG returns to 0x10F, not 0x11F, because "*" does not reach it.
    LogSetting saved(false);
    Log::enableString("*.trace", __FILE__, __LINE__);
    Log::disableString("config.fatal", __FILE__, __LINE__);
    saved.restore();
    EXPECT_EQ(0x11Fu, maskOf(Log::STUN));
    EXPECT_EQ(0x10Fu, maskOf(Log::CONFIG));

    capture_.reset();
    LogHandle::stop();
    LogHandle::start();
    capture_.emplace();
    EXPECT_EQ(0x107u, maskOf(Log::STUN));
    {
        // Built with true, the object restores at the end of its scope without a call to
        // restore().
        LogSetting restoring(true);
        Log::enableString("stun.trace", __FILE__, __LINE__);
    }
    EXPECT_EQ(0x107u, maskOf(Log::STUN));
    saved.restore();
    EXPECT_EQ(0x11Fu, maskOf(Log::STUN));
    // Only lines since the second capture count: one save by `restoring`, one restore by its
    // destructor and one by the last saved.restore().
    EXPECT_EQ(1u, capture_->linesContaining("Complete Logmask saved").size());
    EXPECT_EQ(2u, capture_->linesContaining("Complete Logmask restored").size());
}

TEST_F(LogCoreTest, StopSkipsEverythingAndStartBringsBackTheDefaults)
{
    Log::enableString("*.trace", __FILE__, __LINE__);
    capture_.reset();
    LogHandle::stop();

    EXPECT_EQ(nullptr, ZARVO_LOG_HANDLE.handle());
    int evaluated = 0;
    // Even a fatal statement does not evaluate its text while the core is stopped.
    ZLOG_FATAL << (++evaluated);
    EXPECT_EQ(0, evaluated);
    EXPECT_FALSE(ZARVO_LOG_HANDLE.enable(LogMask::debug, __FILE__, __LINE__));
    EXPECT_FALSE(ZARVO_LOG_HANDLE.installCout(true, __FILE__, __LINE__));
    EXPECT_EQ(nullptr, ZARVO_LOG_HANDLE.getCout());
    EXPECT_FALSE(Log::enabled(Log::CONFIG, LogMask::fatal));
    // Starts with one entry to show that getAdapters() empties the list and does not merely add
    // nothing.
    std::vector<Log::LogAdapterId> adapters{{"x", "y"}};
    Log::getAdapters(adapters);
    EXPECT_TRUE(adapters.empty());

    LogHandle::start();
    for (int module = 0; module < Log::moduleCount; ++module)
        EXPECT_EQ(defaultMask(module), maskOf(module)) << "module " << module;
    capture_.emplace();
}

// ---------------------------------------------------------------- line format

std::mutex callbackMutex;
// Guarded by callbackMutex, since collectLine may run on the log thread as well as on the test's
// thread.
std::vector<std::string> callbackLines;

void collectLine(const char* text, size_t length)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    callbackLines.emplace_back(text, length);
    // The text must be terminated behind its length, so that a callback may also treat it as a C
    // string.
    EXPECT_EQ('\0', text[length]);
}

class LogLineTest : public ::testing::Test
{
protected:
    // The mutex is held only around each clear(). Installing and switching to unbuffered mode both
    // cause lines, and collectLine needs the same mutex to take them, so holding it across those
    // calls would deadlock. The second clear() drops these announcements, which leaves the list
    // empty for the test.
    void SetUp() override
    {
        LogHandle::stop();
        LogHandle::start();
        {
            std::lock_guard<std::mutex> lock(callbackMutex);
            callbackLines.clear();
        }
        ZARVO_LOG_HANDLE.install(new LogOutputCallback("zarvo-api-callback-log", collectLine), true,
                                 __FILE__, __LINE__);
        ZARVO_LOG_HANDLE.useUnbufferedLog();
        std::lock_guard<std::mutex> lock(callbackMutex);
        callbackLines.clear();
    }
    void TearDown() override
    {
        LogHandle::stop();
        LogHandle::start();
    }

    // Logs one line of `level` for `module` from file:line, whatever the masks say.
    static std::string logLine(Log::module_t module, LogMask::log_t level, const char* file,
                               int line, const std::string& text)
    {
        // The Log temporary hands over its line when it is destroyed at the end of the next
        // statement. In unbuffered mode the callback has then already run on this thread, so the
        // last collected line is the wanted one.
        LogHandle handle(nullptr, 0, module);
        Log(file, line, level, handle.handle()).getEntry() << text;
        std::lock_guard<std::mutex> lock(callbackMutex);
        return callbackLines.empty() ? std::string() : callbackLines.back();
    }

    static std::string threadField()
    {
        std::ostringstream pointer;
        pointer << reinterpret_cast<const void*>(pthread_self());
        const std::string text = pointer.str();
        // Zeros go in front of the whole text, "0x" included: an eight-character "0x7f00aa"
        // becomes "000000000x7f00aa". The min() keeps the unsigned subtraction from wrapping for
        // texts longer than 16.
        return std::string(16 - std::min<size_t>(16, text.size()), '0') + text;
    }
};

TEST_F(LogLineTest, HeaderIsPaddedToItsFixedWidth)
{
    const std::string line = logLine(Log::CONFIG, LogMask::info, "src/base/a.cpp", 42, "hello");
    ASSERT_EQ(Log::widthFixed() + 5, line.size()) << line;
    const std::string header = line.substr(stampWidth, logHeaderWidth);
    // The header is filled up with blanks. Cutting two characters after the start of the last
    // non-blank one, the colon, keeps the colon and one blank.
    EXPECT_EQ(" {" + threadField() + "} [____CONFIG,info_] a.cpp(42): ",
              header.substr(0, header.find_last_not_of(' ') + 2));
    EXPECT_EQ("hello", line.substr(Log::widthFixed()));
    EXPECT_EQ('-', line[6]);

    // A file name too long for the header is not cut: the header grows and the text follows right
    // after it, so widthFixed() does not locate the text in such a line.
    const std::string longName(60, 'n');
    const std::string longLine = logLine(Log::CONFIG, LogMask::info, longName.c_str(), 7, "x");
    EXPECT_EQ(" {" + threadField() + "} [____CONFIG,info_] " + longName + "(7): x",
              longLine.substr(stampWidth));
}

TEST_F(LogLineTest, ModuleAndLevelColumns)
{
    struct Case
    {
        Log::module_t module;
        LogMask::log_t level;
        const char* columns;
    };
    const Case cases[] = {
        {Log::CONFIG, LogMask::info, "[____CONFIG,info_]"},
        {Log::TRANSCEIVE, LogMask::log, "[TRANSCEIVE,log__]"},
        {Log::APP, LogMask::fatal, "[_______APP,fatal]"},
        {Log::LOG, 3, "[_______LOG,????_]"},
        {Log::STUN, LogMask::forcd, "[______STUN,forcd]"},
    };
    for (const Case& c : cases) {
        const std::string line = logLine(c.module, c.level, "f.cpp", 1, "t");
        EXPECT_NE(std::string::npos, line.find(c.columns)) << line;
    }
}

TEST_F(LogLineTest, TrailingNewlinesAreRemovedAndInnerOnesKept)
{
    const std::string line = logLine(Log::CONFIG, LogMask::info, "f.cpp", 1, "a\nb\n\n");
    EXPECT_EQ("a\nb", line.substr(Log::widthFixed()));
}

TEST_F(LogLineTest, HeaderlessLineAndDiscardedLine)
{
    // A Log built without arguments writes no header, so the line is the stamp followed by the
    // text: 19 + 9 = 28 characters once the newline is removed.
    Log().getEntry() << "key=value\n";
    {
        Log discarded(__FILE__, __LINE__, LogMask::info, ZARVO_LOG_HANDLE.handle());
        discarded.getEntry() << "dropped";
        discarded.discard();
    }
    std::lock_guard<std::mutex> lock(callbackMutex);
    ASSERT_EQ(1u, callbackLines.size());
    EXPECT_EQ(stampWidth + 9, callbackLines[0].size());
    EXPECT_EQ("key=value", callbackLines[0].substr(stampWidth));
}

// ---------------------------------------------------------------- text helpers

TEST(LogTextHelpers, NameOnlyAndCaseConversion)
{
    // Both '/' and '\\' end a directory, whichever comes last; a path that ends in one gives an
    // empty name.
    const std::pair<const char*, const char*> names[] = {
        {"src/base/log.cpp", "log.cpp"}, {"c:\\dir\\file.cpp", "file.cpp"},
        {"plain.cpp", "plain.cpp"},      {"dir/", ""},
        {"a\\b/c", "c"},                 {"", ""},
    };
    for (const auto& c : names)
        EXPECT_STREQ(c.second, nameOnly(c.first)) << c.first;

    // Only ASCII letters change. The bytes 0xE9 and 0xC9 must come through as they are.
    EXPECT_EQ("APP_TEST-9\xE9", to_uppercase("app_Test-9\xE9"));
    EXPECT_EQ("config.trace\xC9", to_lowercase("CONFIG.Trace\xC9"));
    // Passes if the call returns when given no name; nothing further is checked.
    setThreadName(nullptr, -1);
}

} // namespace
} // namespace zarvo
