// The key table: index order, names, item classes, whether the file may set
// each key, and each default as written to the file. Other parts of the
// program read keys by these names, so a typo must fail here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/config_item.h"
#include "base/configuration.h"
#include "base/configuration_impl.h"

namespace zarvo {
namespace {

// Pins the configuration key table against a hand-written copy of it. The expected rows feed one
// test that looks up each key by position and by name, then compares its item's class, modifiable
// flag and saved default. classOf turns an item's runtime type into the text the rows use. The
// remaining tests cover what the rows can't express: rejected spellings, the C++ types of the
// getters, and comments attached to keys. All of them read the one shared Configuration instance
// through const references.
struct KeyRow
{
    // Serves as the subscript into keyName_ and, cast to ConfigKey, as the key handed to
    // impl.item(), so a row ties the name order and the enum order together.
    int index;
    const char* name;
    // Must be spelled exactly as classOf returns it, because the two are compared as text.
    const char* itemClass;
    bool modifiable;
    // Compared character by character with the saved form, so a bool is written as 0 or 1 and a
    // number as its decimal digits.
    const char* defaultText;
};

// Rows carry their index explicitly, so a key inserted in the middle means renumbering every row
// after it. Adding or removing a key also means updating the 156 in the size checks and the
// end-marker check, and the total of 143 if the key is modifiable.
const KeyRow kKeyTable[] = {
    {0, "stunServerDNS", "ConfigString", true, "stun.zarvo.invalid"},
    {1, "stunServer", "ConfigString", true, "127.0.0.1"},
    {2, "stunMethod", "ConfigInt", true, "0"},
    {3, "minimumPasswordLength", "ConfigInt", false, "6"},
    {4, "deviceDummyPassword", "ConfigString", false, "plonk"},
    {5, "urlPortalHost", "ConfigString", false, ""},
    {6, "urlDownloadHost", "ConfigString", false, ""},
    {7, "urlWww", "ConfigUrlStr", false, ""},
    {8, "logSetting", "ConfigString", true, "*.info"},
    {9, "logfileMaxSize", "ConfigSize", true, "10000"},
    {10, "logfileMaxCount", "ConfigSize", true, "5"},
    {11, "logfileMaxAge", "ConfigInt", true, "3"},
    {12, "logUnbuffered", "ConfigBool", true, "0"},
    {13, "syslogHost", "ConfigString", true, ""},
    {14, "syslogPort", "ConfigInt", true, "514"},
    {15, "syslogFacility", "ConfigInt", true, "16"},
    {16, "disableDiscUsage", "ConfigBool", true, "0"},
    {17, "enablePrivateMode", "ConfigBool", true, "0"},
    {18, "useSingleSignOn", "ConfigBool", true, "1"},
    {19, "exitOnBoostAssertFail", "ConfigBool", true, "1"},
    {20, "portalUrlScheme", "ConfigString", true, "https://"},
    {21, "urlUserRegister", "ConfigString", true, "/service/register"},
    {22, "urlSignup", "ConfigString", true, "/service/signup"},
    {23, "urlUserLogin", "ConfigString", true, "/user/login"},
    {24, "urlReset", "ConfigString", true, "/reset/"},
    {25, "urlPortalSignup", "ConfigString", true, "/signup"},
    {26, "urlDeviceRegister", "ConfigString", true, "/service/device"},
    {27, "urlPortalDomain", "ConfigString", true, "zarvo.invalid"},
    {28, "urlPortalHostName", "ConfigString", true, "webservice"},
    {29, "urlSupport", "ConfigUrlStr", true, "service/support/submit"},
    {30, "htmlDeviceDriverCacheTimeout", "ConfigInt", true, "60"},
    {31, "httpSocketServicePort", "ConfigInt", true, "5580"},
    {32, "httpSocketRevProxyPort", "ConfigInt", true, "80"},
    {33, "allowBatchHttpDatagrams", "ConfigBool", true, "1"},
    {34, "forceGuiRepHost", "ConfigString", true, ""},
    {35, "deviceDriverInstallation", "ConfigString", true, "automatic"},
    {36, "forceFramingStream", "ConfigBool", true, "0"},
    {37, "streamDefaultWindowSize", "ConfigInt", true, "1000"},
    {38, "streamDefaultPacketSize", "ConfigInt", true, "1400"},
    {39, "streamDefaultMaxRetrans", "ConfigInt", true, "12"},
    {40, "streamDefaultTimeoutMsec", "ConfigInt", true, "1000"},
    {41, "streamMaxRetransmissionTime", "ConfigInt", true, "16000"},
    {42, "streamMinRetrans", "ConfigInt", true, "6"},
    {43, "streamAckThrottleTime", "ConfigInt", true, "10"},
    {44, "streamAckThrottleThreshold", "ConfigInt", true, "2"},
    {45, "syncAclWithPortal", "ConfigBool", true, "1"},
    {46, "lazyForwardConnect", "ConfigBool", true, "0"},
    {47, "singleThreadedTargetService", "ConfigBool", true, "0"},
    {48, "eCosWebServerCompatMode", "ConfigBool", true, "0"},
    {49, "aclDir", "ConfigString", true, "acl"},
    {50, "aclFile", "ConfigString", true, "acl.txt"},
    {51, "fallbackHomeDir", "ConfigString", true, "C:"},
    {52, "installTokenFile", "ConfigString", true, "token.txt"},
    {53, "installTempDir", "ConfigString", true, "install_files"},
    {54, "skinBundleDirOverride", "ConfigString", true, ""},
    {55, "magicTemplateDir", "ConfigString", true, "./templates"},
    {56, "queryModelDir", "ConfigString", true, "schemas"},
    {57, "mimeTypesDir", "ConfigString", true, "configuration"},
    {58, "skinsDir", "ConfigString", true, "skins"},
    {59, "magicImageDir", "ConfigString", true, "./images"},
    {60, "magicHostName", "ConfigString", false, "self"},
    {61, "urlScheme", "ConfigString", true, "zarvo"},
    {62, "useSessionKey", "ConfigBool", true, "0"},
    {63, "controllerHostName", "ConfigString", true, "controller.zarvo.invalid"},
    {64, "serviceExecutable", "ConfigString", false, "ZarvoReverseProxy.exe"},
    {65, "apacheDir", "ConfigString", false, "apache"},
    {66, "phpDir", "ConfigString", false, "php"},
    {67, "apachePort", "ConfigWord", false, "5567"},
    {68, "primaryConnectTimeout", "ConfigInt", true, "3000"},
    {69, "serviceRetryInterval", "ConfigInt", true, "10"},
    {70, "gcSweepInterval", "ConfigInt", true, "10"},
    {71, "caBundleDir", "ConfigString", false, "roots"},
    {72, "caBundleFile", "ConfigString", false, "cacert.pem"},
    {73, "skipProxyVerification", "ConfigBool", true, "0"},
    {74, "lowMemConfig", "ConfigBool", true, "0"},
    {75, "piggybackPort", "ConfigWord", true, "0"},
    {76, "controllerPort", "ConfigWord", true, "5566"},
    {77, "controllerUDPPorts", "ConfigListInt", true, "5566"},
    {78, "controllerWSPort", "ConfigWord", true, "5573"},
    {79, "gatewayWSPort", "ConfigWord", true, "5574"},
    {80, "gatewayPort", "ConfigWord", true, "5568"},
    {81, "uDevicePort", "ConfigWord", true, "5570"},
    {82, "probeServicePort", "ConfigWord", true, "5571"},
    {83, "gspPort", "ConfigWord", true, "5572"},
    {84, "discoveryPort", "ConfigWord", true, "0"},
    {85, "disableReachabilityProbe", "ConfigBool", true, "0"},
    {86, "disableLocalLegacyConnection", "ConfigBool", true, "0"},
    {87, "disableLocalMicroConnection", "ConfigBool", true, "0"},
    {88, "disableLocalDiscovery", "ConfigBool", true, "0"},
    {89, "disableUDPHandshake", "ConfigBool", true, "0"},
    {90, "disableWebsocketHandshake", "ConfigBool", true, "0"},
    {91, "disableDirectConnection", "ConfigBool", true, "0"},
    {92, "disableFallback", "ConfigBool", true, "0"},
    {93, "disableTcpFallback", "ConfigBool", true, "0"},
    {94, "disableWebsocketFallback", "ConfigBool", true, "0"},
    {95, "websocketHandshakePort", "ConfigWord", true, "80"},
    {96, "websocketHandshakeProtocol", "ConfigString", true, "ws"},
    {97, "websocketHandshakeDelay", "ConfigInt", true, "0"},
    {98, "websocketHandshakePath", "ConfigString", true, "/handshake"},
    {99, "websocketGatewayPath", "ConfigString", true, "/gateway"},
    {100, "enableWebsocketStdoutLogging", "ConfigInt", true, "0"},
    {101, "clientPeerWorkers", "ConfigInt", true, "8"},
    {102, "serverPeerWorkers", "ConfigInt", true, "8"},
    {103, "serverPeerFreeWorkers", "ConfigInt", true, "1"},
    {104, "serverPeerFbWorkers", "ConfigInt", true, "8"},
    {105, "controllerWorkers", "ConfigInt", true, "8"},
    {106, "controllerGwWorkers", "ConfigInt", true, "10"},
    {107, "ioServiceSingletonWorkers", "ConfigInt", true, "8"},
    {108, "timerWorkers", "ConfigInt", false, "1"},
    {109, "maxAutomataIdleTime", "ConfigInt", true, "30000"},
    {110, "automataCleanUpInterval", "ConfigInt", true, "10000"},
    {111, "gatewayCleanUpAge", "ConfigInt", true, "20000"},
    {112, "microKeepAliveInterval", "ConfigInt", true, "5000"},
    {113, "microKeepAliveTimeOut", "ConfigInt", true, "13000"},
    {114, "UDTkeepAliveInterval", "ConfigInt", true, "5000"},
    {115, "UDTkeepAliveTimeOut", "ConfigInt", true, "13000"},
    {116, "maxProxyIdleTime", "ConfigInt", true, "330"},
    {117, "maxQuarantinedProxyIdleTime", "ConfigInt", true, "30"},
    {118, "rendezvousTimeout", "ConfigInt", true, "5000"},
    {119, "socketsForSymNatTraversal", "ConfigInt", true, "200"},
    {120, "clientProxyFallbackOverride", "ConfigInt", true, "0"},
    {121, "fallbackTcpNoDelay", "ConfigBool", true, "1"},
    {122, "deviceProbeName", "ConfigString", true, "devices.zarvo.invalid"},
    {123, "debugUseUniqueProxyPerReq", "ConfigBool", true, "0"},
    {124, "timeoutUDPProbe", "ConfigInt", true, "8000"},
    {125, "timeoutCPInitialAdd", "ConfigInt", true, "2500"},
    {126, "timeoutCP", "ConfigInt", true, "500"},
    {127, "maxRetransCP", "ConfigInt", true, "4"},
    {128, "timeoutSP", "ConfigInt", true, "500"},
    {129, "maxRetransSP", "ConfigInt", true, "6"},
    {130, "keepAliveSP", "ConfigInt", true, "10000"},
    {131, "enableTcpRelayKeepAlive", "ConfigBool", true, "1"},
    {132, "attachRetry", "ConfigInt", true, "10000"},
    {133, "timeoutFBestablishment", "ConfigInt", true, "10000"},
    {134, "maxConnectTimeCP", "ConfigInt", true, "20000"},
    {135, "localDiscoveryInterval", "ConfigInt", true, "100"},
    {136, "localDiscoveryTimeout", "ConfigInt", true, "2000"},
    {137, "localDiscoveryMaxRetries", "ConfigInt", true, "5"},
    {138, "timeoutLocalMicroComplete", "ConfigInt", true, "600"},
    {139, "timeoutLocalMicroXmit", "ConfigInt", true, "200"},
    {140, "timeoutRemoteMicroComplete", "ConfigInt", true, "5000"},
    {141, "timeoutRemoteMicroXmit", "ConfigInt", true, "1000"},
    {142, "protocolInitiatorVersion", "ConfigByte", true, "0"},
    {143, "protocolResponderVersion", "ConfigByte", true, "0"},
    {144, "disableHandshakeCrypto", "ConfigBool", true, "0"},
    {145, "gspMasterSecretKeyFile", "ConfigString", true, ""},
    {146, "gspMasterSecretKey", "ConfigString", true, ""},
    {147, "gspUseNullKey", "ConfigBool", true, "0"},
    {148, "networkDelay", "ConfigInt", true, "100"},
    {149, "cryptoProcessDelay", "ConfigInt", true, "200"},
    {150, "cleanupOnUpgrade", "ConfigBool", true, "1"},
    {151, "aliveLogPeriod", "ConfigInt", true, "0"},
    {152, "udpStatisticsHost", "ConfigString", true, "127.0.0.1"},
    {153, "udpStatisticsPort", "ConfigInt", true, "5583"},
    {154, "statisticsPushInterval", "ConfigInt", true, "60000"},
    {155, "clientWebServicePort", "ConfigInt", true, "0"},
};

// Tries each item class in turn and returns the name of the first one that fits. The pointer form
// of dynamic_cast yields null on a mismatch instead of throwing, which is what lets the chain fall
// through to the next test.
std::string classOf(const ConfigItem& item)
{
    // A cast to a base class also succeeds for an object of a derived class, so the more specific
    // class has to be tried first. With the string test ahead of this one, a URL item that is also
    // a ConfigString would be reported as ConfigString, and rows such as urlWww would fail.
    if (dynamic_cast<const ConfigUrlStr*>(&item))
        return "ConfigUrlStr";
    if (dynamic_cast<const ConfigString*>(&item))
        return "ConfigString";
    if (dynamic_cast<const ConfigInt*>(&item))
        return "ConfigInt";
    if (dynamic_cast<const ConfigSize*>(&item))
        return "ConfigSize";
    if (dynamic_cast<const ConfigBool*>(&item))
        return "ConfigBool";
    if (dynamic_cast<const ConfigWord*>(&item))
        return "ConfigWord";
    if (dynamic_cast<const ConfigByte*>(&item))
        return "ConfigByte";
    if (dynamic_cast<const ConfigListInt*>(&item))
        return "ConfigListInt";
    // No row uses this text, so an item of a class missing from the chain fails the comparison and
    // the failure message shows "unknown". A new item class needs its own branch above.
    return "unknown";
}

// Walks the expected rows and checks each against the program from both directions, index to name
// and name to index, before looking at the item itself.
TEST(ConfigurationKeys, TableMatchesEveryKey)
{
    // The two size checks are fatal, unlike the EXPECT checks below: once the key count or the row
    // count differs, the fixed subscripts used afterwards can no longer be relied on, so the test
    // stops here.
    ASSERT_EQ(kConfigKeyCount, 156);
    ASSERT_EQ(std::size(kKeyTable), 156u);
    // Valid indexes run from 0 to 155, so slot 156 is the one past the last name and has to hold a
    // null end marker. keyName_ therefore needs one more entry than there are keys.
    EXPECT_EQ(ConfigurationImpl::keyName_[156], nullptr);
    const ConfigurationImpl& impl = Configuration::instance->impl();
    int modifiable = 0;
    for (const KeyRow& row : kKeyTable) {
        // Adds the key name to any failure reported in this pass of the loop. Without it, a wrong
        // flag or class would not say which of the 156 keys it belongs to.
        SCOPED_TRACE(row.name);
        // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(ConfigurationImpl::keyName_[row.index], row.name);
        // The reverse lookup has to lead back to the same index. For example, "aclDir" must give
        // 49, and keyName_[49] must read "aclDir".
        EXPECT_EQ(ConfigurationImpl::indexOf(row.name), row.index);
        const ConfigItem& item = impl.item(static_cast<ConfigKey>(row.index));
        // classOf returns a std::string, so this compares contents even though the row holds a
        // plain C string.
        EXPECT_EQ(classOf(item), row.itemClass);
        EXPECT_EQ(item.modifiable(), row.modifiable);
        EXPECT_EQ(item.asSaveString(true), row.defaultText);
        // Counts the flag from the row, not from the item, so the total below is a check on the
        // table itself.
        modifiable += row.modifiable ? 1 : 0;
    }
    // 13 of the 156 rows are marked false, which leaves 143. Changing a flag in both the program
    // and its row still fails here until this total is changed too, so opening or closing a key to
    // the file takes a deliberate edit.
    EXPECT_EQ(modifiable, 143);
}

// A lookup has to miss unless the whole name matches. The miss value is -1, which can't be
// confused with a key because indexes start at 0.
TEST(ConfigurationKeys, NamesAreMatchedExactly)
{
    // The real key, at index 101, starts with a lower-case c, so this differs from it in case
    // alone.
    EXPECT_EQ(ConfigurationImpl::indexOf("ClientPeerWorkers"), -1);
    // The trailing space must count as part of the name; the lookup does not trim its input.
    EXPECT_EQ(ConfigurationImpl::indexOf("clientPeerWorkers "), -1);
    EXPECT_EQ(ConfigurationImpl::indexOf(""), -1);
}

// Checks the typed getters in two stages: return types at compile time, then a sample of values at
// run time.
TEST(ConfigurationKeys, GettersReturnTheDefaultsInTheirTypes)
{
    const Configuration& config = *Configuration::instance;
    // decltype does not evaluate its operand, so no getter runs in these lines; a wrong type stops
    // the build instead of failing a test. The match is exact, so a getter changed to return a
    // const reference or a wider integer is rejected even where callers would still compile.
    static_assert(std::is_same_v<decltype(config.stunServerDNS(true)), std::string>);
    // A ConfigUrlStr key hands out the same std::string as a ConfigString key; the difference
    // between the classes does not show in the getter's type.
    static_assert(std::is_same_v<decltype(config.urlSupport(true)), std::string>);
    static_assert(std::is_same_v<decltype(config.clientPeerWorkers(true)), int32_t>);
    static_assert(std::is_same_v<decltype(config.logfileMaxSize(true)), uint64_t>);
    static_assert(std::is_same_v<decltype(config.useSingleSignOn(true)), bool>);
    static_assert(std::is_same_v<decltype(config.controllerPort(true)), uint16_t>);
    static_assert(std::is_same_v<decltype(config.protocolInitiatorVersion(true)), uint8_t>);
    static_assert(std::is_same_v<decltype(config.controllerUDPPorts(true)), std::vector<int32_t>>);

    EXPECT_EQ(config.clientPeerWorkers(true), 8);
    EXPECT_EQ(config.logfileMaxSize(true), 10000u);
    EXPECT_TRUE(config.useSingleSignOn(true));
    EXPECT_EQ(config.controllerPort(true), 5566);
    // The braces make a list with the single element 5566. Parentheses would build a vector of
    // 5566 zeros.
    EXPECT_EQ(config.controllerUDPPorts(true), std::vector<int32_t>{5566});
    EXPECT_EQ(config.logSetting(true), "*.info");
    // dataDir has no row in the key table, so its value is checked here, and both argument values
    // must give the same result.
    EXPECT_EQ(config.dataDir(true), "Zarvo");
    EXPECT_EQ(config.dataDir(false), "Zarvo");
}

// Collects the names of the keys that carry a comment, then checks the full text of one of them.
TEST(ConfigurationKeys, CommentsFollowFourKeys)
{
    const ConfigurationImpl& impl = Configuration::instance->impl();
    std::vector<std::string> commented;
    for (int index = 0; index < kConfigKeyCount; ++index) {
        // Tests the pointer for null, so a key with an empty but non-null comment would be
        // collected as well.
        if (impl.item(static_cast<ConfigKey>(index)).comment())
            commented.push_back(ConfigurationImpl::keyName_[index]);
    }
    // The loop runs in index order and vector equality respects order, so the names must be listed
    // as 11, 35, 120, 143. A comment added to any other key fails here. The extra parentheses keep
    // the commas inside the braces from being read as separate macro arguments.
    EXPECT_EQ(commented, (std::vector<std::string>{"logfileMaxAge", "deviceDriverInstallation",
                                                   "clientProxyFallbackOverride", "protocolResponderVersion"}));
    // One comment documents two keys: protocolInitiatorVersion, at index 142, carries none of its
    // own, and its line is part of the text held by the key after it. The adjacent literals join
    // into one string with a single newline between the two lines and none at the end.
    EXPECT_STREQ(impl.item(ConfigKey::protocolResponderVersion).comment(),
                 "## protocolInitiatorVersion: use 0 to get the default (2)\n"
                 "## protocolResponderVersion: use 0 to accept versions in [2-2]");
}

} // namespace
} // namespace zarvo
