/*
 * Unit tests that feed XML server configurations, command-line options and configuration-command
 * entries into CServerSettings, then check the resulting fields, return values and console and log
 * output. Each test gets a fresh Context from the fixture. Parse wraps the body in a server root,
 * loads it into an element tree and captures stdout while it runs ParseBasics, and then ParseLists
 * only when ParseBasics returns true. Most tests walk a table of cases, each with an expected
 * result, an optional line that must be printed and an optional check on the settings.
 * CFailingDrawSettings makes every non-empty password fail, so the tests can see how each caller
 * reacts.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinHBF.h"
#include "CommandLine.h"
#include "GameNames.h"
#include "ServerConfiguration.h"
#include "TestSupport.h"

using namespace Tavrin3D;

namespace
{
	// Parses XML text into an element tree (null when it is not one).
	std::unique_ptr<CElementChunk> LoadText(const std::string& text)
	{
		// The stream reads from this local buffer, which stays alive until Load returns; &copy[0]
		// gives the writable pointer the stream constructor takes, which text's const data would
		// not.
		std::string copy = text;
		Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(
			new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
		// The unique_ptr takes the loaded root; a null result (text that is not an element tree)
		// becomes an empty pointer, which Parse reports as m_bLoaded false.
		return std::unique_ptr<CElementChunk>(CElementChunk::Load(pStream));
	}

	std::unique_ptr<CElementChunk> LoadConfig(const std::string& body)
	{
		// Every body is wrapped in a server root, so an empty body still loads as an empty root
		// element, as EmptyRootGivesEveryDefault needs.
		return LoadText("<server>" + body + "</server>");
	}

	// Settings whose random draw always fails (a non-empty password cannot be set).
	class CFailingDrawSettings : public CServerSettings
	{
	protected:
		// Only the empty-password path reaches the base class, so clearing still works; any real
		// text returns false and leaves the password untouched.
		bool SetPassword(CSecurePassword& password, const TChar* szText) override
		{
			if (!szText || !*szText)
				return CServerSettings::SetPassword(password, szText);
			return false;
		}
	};

	// Outcome of Parse: when m_bLoaded is false nothing was parsed and the other two members keep
	// their defaults; m_strOutput holds all stdout written by both parse halves.
	struct tParsed
	{
		bool m_bLoaded = false;
		bool m_bResult = false;
		std::string m_strOutput;
	};

	class ServerConfigurationTest : public ::testing::Test
	{
	protected:
		// A fresh Context per test, so a log opened by one test (KeepLog, a logpath) does not
		// carry over; TearDown destroys it again.
		void SetUp() override
		{
			m_pContext.reset(new Context());
			m_pContext->GetLog().SetTimestampFormat("");
		}

		// Logs into memory from here on, for LoggedAs.
		void KeepLog()
		{
			// Must be called before the code whose log lines are checked, since LoggedAs reads
			// m_pLog and would dereference a null stream otherwise.
			m_pLog = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().Open(m_pLog);
		}

		void TearDown() override
		{
			// The Context is released first, so its log is finished while m_pLog still holds the
			// stream it writes to.
			m_pContext.reset();
			m_pLog = nullptr;
		}

		// Whether the log file holds the text as a line of that level ("[ERROR]   ").
		bool LoggedAs(const char* szLabel, const std::string& text) const
		{
			std::string log((const char*)m_pLog->GetData(), m_pLog->GetLength());
			// The label is joined to the text, so "[ERROR]   " plus "Failed to set the server
			// password!" only matches when that message was logged at error level, not merely
			// printed.
			return log.find(szLabel + text) != std::string::npos;
		}

		// Runs both halves of the configuration as the server does (the lists
		// only when the basics succeed) and captures what was logged.
		static tParsed Parse(CServerSettings& settings, const std::string& body)
		{
			tParsed parsed;
			std::unique_ptr<CElementChunk> pRoot = LoadConfig(body);
			parsed.m_bLoaded = pRoot != nullptr;
			// A body that does not load returns before any parsing or stdout capture.
			if (!pRoot)
				return parsed;
			// The configuration refers to pRoot's tree, which lives until the end of this
			// function, after the last use of config.
			CServerConfiguration config(pRoot.get());
			::testing::internal::CaptureStdout();
			parsed.m_bResult = settings.ParseBasics(config);
			// ParseLists runs only after the basics succeed, so a refused port or player count
			// also leaves the resource, cvar and rule lists empty.
			if (parsed.m_bResult)
				settings.ParseLists(config);
			parsed.m_strOutput = ::testing::internal::GetCapturedStdout();
			return parsed;
		}

		// Returns whatever run printed; tests use it both to keep the console quiet and to search
		// the messages.
		static std::string Captured(const std::function<void()>& run)
		{
			::testing::internal::CaptureStdout();
			run();
			return ::testing::internal::GetCapturedStdout();
		}

		std::unique_ptr<Context> m_pContext;
		Strong<CUnlimitedStream> m_pLog;
	};

	// A literal with its zero bytes (without the terminator).
	template<size_t N>
	std::string Bytes(const char (&text)[N])
	{
		// N counts the terminator, so a literal with an embedded zero such as "1\0" "2" keeps all
		// its bytes; building from a plain char pointer would stop at the first zero.
		return std::string(text, N - 1);
	}

	bool Has(const std::string& text, const std::string& part)
	{
		return text.find(part) != std::string::npos;
	}
}

TEST_F(ServerConfigurationTest, EmptyRootGivesEveryDefault)
{
	CServerSettings settings;
	// A rule set before parsing survives it: m_Rules ends with exactly this one entry.
	settings.SetRule("Version", "1.5.12");
	tParsed parsed = Parse(settings, "");
	ASSERT_TRUE(parsed.m_bLoaded);
	EXPECT_TRUE(parsed.m_bResult);
	// An empty root prints nothing; every field below is a default.
	EXPECT_EQ("", parsed.m_strOutput);

	EXPECT_EQ("", settings.m_strLogPath);
	EXPECT_EQ("%d/%m/%Y - %X", settings.m_strLogTimestamp);
	EXPECT_EQ("", settings.m_strBindIP);
	EXPECT_EQ("", settings.m_strServerName);
	EXPECT_EQ("", settings.m_strGameMode);
	EXPECT_EQ("", settings.m_strMapName);
	EXPECT_STREQ(CServerSettings::DEFAULT_LISTING_URL, settings.GetServerListingURL());
	EXPECT_FALSE(settings.m_bServerBrowser);
	EXPECT_EQ(32, settings.m_iMaxPlayers);
	EXPECT_EQ(22000, settings.m_usPort);
	EXPECT_EQ(22000, settings.m_usHTTPPort);
	EXPECT_EQ("", settings.m_strHTTPURL);
	EXPECT_EQ(23000, settings.m_usRConPort);
	EXPECT_TRUE(settings.m_bHTTPServer);
	EXPECT_FALSE(settings.m_bRCon);
	EXPECT_FALSE(settings.m_RConPassword.HasPassword());
	EXPECT_EQ(30, settings.m_usSyncInterval);
	EXPECT_EQ(SYNCMETHOD_INTERVAL, settings.m_eSyncMethod);
	EXPECT_EQ(SYNCPRIORITY_LOW, settings.m_eSyncPacketPriority);
	EXPECT_EQ(0u, settings.GetSyncPacketFlags());
	EXPECT_FALSE(settings.m_bDuplicateNames);
	EXPECT_FALSE(settings.m_bMultithreaded);
	EXPECT_EQ(1u, settings.m_rguiMinClientVersion[0]);
	EXPECT_EQ(0u, settings.m_rguiMinClientVersion[1]);
	EXPECT_EQ(0u, settings.m_rguiMinClientVersion[2]);
	EXPECT_EQ(0u, settings.m_rguiMinClientVersion[3]);
	EXPECT_FALSE(settings.m_Password.HasPassword());
	EXPECT_TRUE(settings.m_ResourcesToStart.empty());
	EXPECT_EQ(0u, settings.m_CVars.GetCount());
	ASSERT_EQ(1u, settings.m_Rules.size());
	EXPECT_EQ("Version", settings.m_Rules[0].m_strName);
	EXPECT_EQ("gta:iii", settings.m_strGame);
	EXPECT_EQ(1u, settings.m_uiGameId);
	EXPECT_EQ(std::vector<uint32_t>({ 1 }), settings.m_AcceptedGameIds);
	EXPECT_FLOAT_EQ(100.0f, settings.m_fStreamInDistance);
	EXPECT_FLOAT_EQ(200.0f, settings.m_fStreamOutDistance);
	// No logpath means the log is never opened.
	EXPECT_FALSE(m_pContext->GetLog().IsOpen());
}

TEST_F(ServerConfigurationTest, KeyVariants)
{
	// 70 bytes, above the 63-byte limit on text settings.
	const std::string strLong(70, 'n');
	// 61 ASCII bytes, then a three-byte character across the 63-byte limit.
	const std::string strStraddling = std::string(61, 'a') + "\xE2\x82\xAC" + "zz";
	// 61 + 2 = 63 bytes, so the two-byte character fits exactly and is kept.
	const std::string strTwoByteAtEnd = std::string(61, 'a') + "\xC3\xA9" + "zz";

	struct tCase
	{
		std::string m_strBody;
		bool m_bResult;
		const char* m_szLine; // a line that must be logged, or null for no output
		// Null when the case only checks the result and output.
		std::function<void(const CServerSettings&)> m_Check;
	};
	// Keys match case-insensitively and the first of two matching keys wins; out-of-range numbers
	// fail the start with a message, while unknown sync methods or priorities fall back to a
	// default with a warning.
	const tCase cases[] = {
		{ "<maxplayers>0</maxplayers>", false, "The max players should at least be 1!", nullptr },
		{ "<maxplayers>-5</maxplayers>", false, "The max players should not be set to anything more than 127!", nullptr },
		{ "<maxplayers>128</maxplayers>", false, "The max players should not be set to anything more than 127!", nullptr },
		// Must not wrap to 1 on the way to 32 bits.
		{ "<maxplayers>4294967297</maxplayers>", false, "The max players should not be set to anything more than 127!", nullptr },
		{ "<maxplayers>abc</maxplayers>", false, "The max players should at least be 1!", nullptr },
		{ "<maxplayers>127</maxplayers>", true, nullptr, [](const CServerSettings& s) { EXPECT_EQ(127, s.m_iMaxPlayers); } },
		{ "<maxplayers></maxplayers>", true, nullptr, [](const CServerSettings& s) { EXPECT_EQ(32, s.m_iMaxPlayers); } },
		{ "<MAXPLAYERS>12</MAXPLAYERS>", true, nullptr, [](const CServerSettings& s) { EXPECT_EQ(12, s.m_iMaxPlayers); } },
		{ "<servername>one</servername><ServerName>two</ServerName>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ("one", s.m_strServerName); } },
		{ "<servername>" + strLong + "</servername>", true, nullptr,
			[&](const CServerSettings& s) { EXPECT_EQ(strLong.substr(0, 63), s.m_strServerName); } },
		{ "<gamemode>" + strStraddling + "</gamemode>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ(std::string(61, 'a'), s.m_strGameMode); } },
		{ "<gamemode>" + strTwoByteAtEnd + "</gamemode>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ(std::string(61, 'a') + "\xC3\xA9", s.m_strGameMode); } },
		{ "<httpurl>" + strLong + "</httpurl>", true, nullptr,
			[&](const CServerSettings& s) { EXPECT_EQ(strLong, s.m_strHTTPURL); } },
		{ "<syncmethod>REPLAY</syncmethod>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ(SYNCMETHOD_REPLAY, s.m_eSyncMethod); } },
		{ "<syncmethod>none</syncmethod>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ(SYNCMETHOD_NONE, s.m_eSyncMethod); } },
		{ "<syncmethod>fast</syncmethod>", true, "Invalid syncmethod specified, using interval!",
			[](const CServerSettings& s) { EXPECT_EQ(SYNCMETHOD_INTERVAL, s.m_eSyncMethod); } },
		{ "<syncpacketpriority>High</syncpacketpriority>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ(SYNCPRIORITY_HIGH, s.m_eSyncPacketPriority); } },
		{ "<syncpacketpriority>immediate</syncpacketpriority>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ(SYNCPRIORITY_IMMEDIATE, s.m_eSyncPacketPriority); } },
		{ "<syncpacketpriority>urgent</syncpacketpriority>", true, "Invalid syncpriority specified, using low!",
			[](const CServerSettings& s) { EXPECT_EQ(SYNCPRIORITY_LOW, s.m_eSyncPacketPriority); } },
		{ "<syncpacketreliable>true</syncpacketreliable><syncpacketunsequenced>1</syncpacketunsequenced>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ(3u, s.GetSyncPacketFlags()); } },
		{ "<syncinterval>100</syncinterval>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ(100, s.m_usSyncInterval); } },
		{ "<rcon>true</rcon><rconport>22000</rconport>", false, "The rconport and httpport cannot match!", nullptr },
		{ "<rcon>false</rcon><rconport>22000</rconport>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ(22000, s.m_usRConPort); EXPECT_FALSE(s.m_bRCon); } },
		{ "<rcon>1</rcon><rconport>23001</rconport>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_TRUE(s.m_bRCon); EXPECT_FALSE(s.m_RConPassword.HasPassword()); } },
		// A port out of range stops the start: never another port than the one asked for.
		{ "<port>abc</port>", false, "The port value abc is out of range: a port is a number from 1 to 65535!", nullptr },
		{ "<port>70000</port>", false, "The port value 70000 is out of range: a port is a number from 1 to 65535!", nullptr },
		{ "<httpport>-1</httpport>", false, "The httpport value -1 is out of range: a port is a number from 1 to 65535!",
			nullptr },
		{ "<httpport>0</httpport>", false, "The httpport value 0 is out of range: a port is a number from 1 to 65535!",
			nullptr },
		{ "<rconport>99999999999999999999</rconport>", false,
			"The rconport value 99999999999999999999 is out of range: a port is a number from 1 to 65535!", nullptr },
		{ "<syncinterval>65536</syncinterval>", false,
			"The syncinterval value 65536 is out of range: it is a number from 0 to 65535!", nullptr },
		{ "<port>65535</port><httpport>1</httpport><syncinterval>0</syncinterval>", true, nullptr,
			[](const CServerSettings& s) {
				// Both ends of the port range, 65535 and 1, are accepted, and syncinterval, unlike
				// a port, may be 0.
				EXPECT_EQ(65535, s.m_usPort);
				EXPECT_EQ(1, s.m_usHTTPPort);
				EXPECT_EQ(0, s.m_usSyncInterval);
			} },
		{ "<serverbrowser>TRUE</serverbrowser><httpserver>0</httpserver><duplicatenames>1</duplicatenames><multithreaded>yes</multithreaded>",
			true, nullptr,
			[](const CServerSettings& s) {
				// Unrecognised text keeps the default: "TRUE" leaves serverbrowser false and "yes"
				// leaves multithreaded false, while "1" counts as true; the same rule GetBoolValue
				// follows.
				EXPECT_FALSE(s.m_bServerBrowser);
				EXPECT_FALSE(s.m_bHTTPServer);
				EXPECT_TRUE(s.m_bDuplicateNames);
				EXPECT_FALSE(s.m_bMultithreaded);
			} },
		{ "<minclientversion>1.2.3</minclientversion>", true, nullptr,
			[](const CServerSettings& s) {
				// With three parts given, the missing fourth part stays 0.
				EXPECT_EQ(1u, s.m_rguiMinClientVersion[0]);
				EXPECT_EQ(2u, s.m_rguiMinClientVersion[1]);
				EXPECT_EQ(3u, s.m_rguiMinClientVersion[2]);
				EXPECT_EQ(0u, s.m_rguiMinClientVersion[3]);
			} },
		{ "<minclientversion>0.9.1.7</minclientversion>", true, nullptr,
			[](const CServerSettings& s) {
				EXPECT_EQ(0u, s.m_rguiMinClientVersion[0]);
				EXPECT_EQ(9u, s.m_rguiMinClientVersion[1]);
				EXPECT_EQ(1u, s.m_rguiMinClientVersion[2]);
				EXPECT_EQ(7u, s.m_rguiMinClientVersion[3]);
			} },
		{ "<logtimestamp></logtimestamp><serverlistingurl></serverlistingurl><bindip>10.0.0.1</bindip>", true, nullptr,
			[](const CServerSettings& s) {
				// Empty logtimestamp and serverlistingurl elements fall back to their defaults,
				// unlike GetStringValue, which returns an empty string for an empty element.
				EXPECT_EQ("%d/%m/%Y - %X", s.m_strLogTimestamp);
				EXPECT_STREQ(CServerSettings::DEFAULT_LISTING_URL, s.GetServerListingURL());
				EXPECT_EQ("10.0.0.1", s.m_strBindIP);
			} },
		{ "<logtimestamp>%H:%M</logtimestamp><serverlistingurl>list.example.org</serverlistingurl>", true, nullptr,
			[](const CServerSettings& s) {
				EXPECT_EQ("%H:%M", s.m_strLogTimestamp);
				EXPECT_STREQ("list.example.org", s.GetServerListingURL());
			} },
		{ "<streamindistance>150.5</streamindistance><streamoutdistance>nan</streamoutdistance>", true,
			"The streamoutdistance value nan is not a distance, using 200!",
			[](const CServerSettings& s) {
				// The in-distance is taken as given, while "nan" for the out-distance is refused
				// with a warning and 200 is kept.
				EXPECT_FLOAT_EQ(150.5f, s.m_fStreamInDistance);
				EXPECT_FLOAT_EQ(200.0f, s.m_fStreamOutDistance);
			} },
		{ "<unknownkey>1</unknownkey><port>22003</port>", true, nullptr,
			[](const CServerSettings& s) { EXPECT_EQ(22003, s.m_usPort); } },
	};
	// Each case starts from new settings, so no value leaks from one case into the next.
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_strBody);
		CServerSettings settings;
		tParsed parsed = Parse(settings, c.m_strBody);
		ASSERT_TRUE(parsed.m_bLoaded);
		EXPECT_EQ(c.m_bResult, parsed.m_bResult);
		// With no expected line, the case must print nothing at all.
		if (c.m_szLine)
			EXPECT_TRUE(Has(parsed.m_strOutput, c.m_szLine)) << parsed.m_strOutput;
		else
			EXPECT_EQ("", parsed.m_strOutput);
		if (c.m_Check)
			c.m_Check(settings);
	}
}

TEST_F(ServerConfigurationTest, CutNeverSplitsAUtf8Character)
{
	struct tCase
	{
		std::string m_strText;
		size_t m_Limit;
		std::string m_strExpected;
	};
	// Limits count bytes; a character that would end past the limit is dropped whole. Invalid
	// bytes are cut like plain bytes, and a limit of 0 returns the whole text.
	const tCase cases[] = {
		{ "abcdef", 4, "abcd" },
		{ "abc", 4, "abc" },
		{ "ab\xC3\xA9z", 3, "ab" },                  // é would be split
		{ "ab\xC3\xA9z", 4, "ab\xC3\xA9" },          // é fits exactly
		{ "a\xF0\x9F\x98\x80z", 4, "a" },            // a four-byte character
		{ "a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80" },
		{ "ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80" }, // stray continuation bytes: plain cut
		{ "abc\xFFzz", 4, "abc\xFF" },
		{ "xyz", 0, "xyz" },
	};
	for (const tCase& c : cases)
		EXPECT_EQ(c.m_strExpected, CutText(c.m_strText.data(), c.m_strText.size(), c.m_Limit)) << c.m_strText;
}

TEST_F(ServerConfigurationTest, GetBoolValueAndTypedGetters)
{
	// Element names are mixed-case, and the n element has leading spaces and trailing junk.
	std::unique_ptr<CElementChunk> pRoot = LoadConfig(
		"<A>true</A><b>0</b><c>yes</c><d></d><n>  42xyz</n><f>2.5</f>");
	ASSERT_NE(nullptr, pRoot);
	CServerConfiguration config(pRoot.get());
	// "a" finds the element written as A, since lookups ignore case.
	EXPECT_TRUE(config.GetBoolValue("a", false));
	EXPECT_FALSE(config.GetBoolValue("B", true));
	// "yes" is not a recognised value, so the given default comes back whichever it is.
	EXPECT_TRUE(config.GetBoolValue("c", true));
	EXPECT_FALSE(config.GetBoolValue("c", false));
	// An empty element also yields the default.
	EXPECT_TRUE(config.GetBoolValue("d", true));
	EXPECT_TRUE(config.GetBoolValue("missing", true));
	// Leading spaces are skipped and reading stops at the first non-digit: "  42xyz" gives 42.
	EXPECT_EQ(42, config.GetIntegerValue("n", 7));
	EXPECT_EQ(7, config.GetIntegerValue("d", 7));
	EXPECT_EQ(7, config.GetIntegerValue("missing", 7));
	EXPECT_FLOAT_EQ(2.5f, config.GetFloatValue("F", 1.0f));
	EXPECT_FLOAT_EQ(1.0f, config.GetFloatValue("missing", 1.0f));
	// GetText tells an empty element ("") apart from a missing one (null).
	EXPECT_STREQ("", config.GetText("d"));
	EXPECT_EQ(nullptr, config.GetText("missing"));
	EXPECT_EQ("dflt", config.GetStringValue("missing", "dflt", 63));
	EXPECT_EQ("", config.GetStringValue("d", "dflt", 63));

	// A configuration without a root finds no element, and every getter returns its default.
	CServerConfiguration none(nullptr);
	EXPECT_EQ(nullptr, none.GetElement("a"));
	EXPECT_TRUE(none.GetBoolValue("a", true));
}

TEST_F(ServerConfigurationTest, ResourcesCvarsAndRules)
{
	CServerSettings settings;
	settings.SetRule("Version", "1.5.12");
	// The body mixes valid entries with ones that lack a name, value or src, changes letter case
	// and repeats names, to fix how each list merges duplicates.
	tParsed parsed = Parse(settings,
		"<resources>"
		"  <note src='ignored-before-first'/>"
		"  <resource src='alpha'/>"
		"  <resource src='beta' privileged='true'/>"
		"  <resource privileged='true'/>"
		"  <resource src='gamma' privileged='maybe'/>"
		"  <Resource src='delta' privileged='0'/>"
		"  <other src='epsilon'/>"
		"</resources>"
		"<cvar name='MaxPing' value='100'/>"
		"<cvar value='orphan'/>"
		"<cvar name='nov'/>"
		"<CVAR name='maxping' value='250'/>"
		"<cvar name='mode' value=''/>"
		"<rule name='Website' value='a.example'/>"
		"<rule value='x'/>"
		"<rule name='Owner'/>"
		"<rule name='Owner' value='me'/>"
		"<rule name='website' value='lower'/>"
		"<rule name='Website' value='b.example'/>"
		"<rule name='Version' value='9'/>");
	ASSERT_TRUE(parsed.m_bResult);

	struct tExpectedResource
	{
		const char* m_szName;
		bool m_bHasPrivileged;
		bool m_bPrivileged;
	};
	// Per these expectations, the note before the first resource and the resource without src
	// yield nothing, while the other element after them yields epsilon. m_bHasPrivileged records
	// whether privileged held a recognised value: "maybe" gives false and false, "0" gives true
	// and false.
	const tExpectedResource resources[] = {
		{ "alpha", false, false },
		{ "beta", true, true },
		{ "gamma", false, false },
		{ "delta", true, false },
		{ "epsilon", false, false },
	};
	ASSERT_EQ(sizeof(resources) / sizeof(resources[0]), settings.m_ResourcesToStart.size());
	for (size_t i = 0; i < settings.m_ResourcesToStart.size(); i++)
	{
		EXPECT_EQ(resources[i].m_szName, settings.m_ResourcesToStart[i].m_strName);
		EXPECT_EQ(resources[i].m_bHasPrivileged, settings.m_ResourcesToStart[i].m_bHasPrivileged) << i;
		EXPECT_EQ(resources[i].m_bPrivileged, settings.m_ResourcesToStart[i].m_bPrivileged) << i;
	}

	// CVar names merge case-insensitively: maxping updates MaxPing's value to 250 but keeps the
	// first spelling. Entries without a name or value are skipped with a message, while an empty
	// value is stored.
	ASSERT_EQ(2u, settings.m_CVars.GetCount());
	EXPECT_EQ("MaxPing", settings.m_CVars.GetAt(0)->m_strName);
	EXPECT_EQ("250", settings.m_CVars.GetAt(0)->m_strValue);
	EXPECT_EQ("mode", settings.m_CVars.GetAt(1)->m_strName);
	EXPECT_EQ("", settings.m_CVars.GetAt(1)->m_strValue);
	EXPECT_TRUE(Has(parsed.m_strOutput, "CVar in config without name attribute!"));
	EXPECT_TRUE(Has(parsed.m_strOutput, "CVar nov in config without value attribute!"));

	// Rules keep the order they were first added in, and a repeated name only replaces the value:
	// Version stays first with "9". Rule names are case-sensitive, so "website" is a separate rule
	// and GetRule("owner") finds nothing.
	const std::vector<std::pair<std::string, std::string>> rules = {
		{ "Version", "9" },
		{ "Website", "b.example" },
		{ "Owner", "me" },
		{ "website", "lower" },
	};
	ASSERT_EQ(rules.size(), settings.m_Rules.size());
	for (size_t i = 0; i < rules.size(); i++)
	{
		EXPECT_EQ(rules[i].first, settings.m_Rules[i].m_strName);
		EXPECT_EQ(rules[i].second, settings.m_Rules[i].m_strValue);
	}
	EXPECT_STREQ("me", settings.GetRule("Owner"));
	EXPECT_EQ(nullptr, settings.GetRule("owner"));
	EXPECT_TRUE(Has(parsed.m_strOutput, "Rule in config without name attribute!"));
	EXPECT_TRUE(Has(parsed.m_strOutput, "Rule Owner in config without value attribute!"));
}

TEST_F(ServerConfigurationTest, GameNamesAndIds)
{
	struct tCase
	{
		const char* m_szBody;
		const char* m_szGame;
		uint32_t m_uiId;
	};
	// The game name is stored as written but matched case-insensitively, so "GTA:VC" still finds
	// its id. Unknown and empty names both give 0xFFFFFFFF, and the accepted ids always hold just
	// the one id.
	const tCase cases[] = {
		{ "", "gta:iii", 1 },
		{ "<game>GTA:VC</game>", "GTA:VC", 2 },
		{ "<game>gta:sa</game>", "gta:sa", 3 },
		{ "<Game>gta:iv</Game>", "gta:iv", 5 },
		{ "<game>bully</game>", "bully", 7 },
		{ "<game>mafia</game>", "mafia", 0xFFFFFFFFu },
		{ "<game></game>", "", 0xFFFFFFFFu },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szBody);
		CServerSettings settings;
		tParsed parsed = Parse(settings, c.m_szBody);
		ASSERT_TRUE(parsed.m_bResult);
		EXPECT_EQ(c.m_szGame, settings.m_strGame);
		EXPECT_EQ(c.m_uiId, settings.m_uiGameId);
		EXPECT_EQ(std::vector<uint32_t>({ c.m_uiId }), settings.m_AcceptedGameIds);
	}

	// Empty entries mark ids without a name. GetGameName returns "" for those ids and for ids past
	// the table, such as 32.
	const char* const names[GAME_NAME_COUNT] = { "", "gta:iii", "gta:vc", "gta:sa", "", "gta:iv", "", "bully" };
	for (uint32_t i = 0; i < GAME_NAME_COUNT; i++)
		EXPECT_STREQ(names[i] ? names[i] : "", GetGameName(i)) << i;
	EXPECT_STREQ("", GetGameName(32));
	// Null and empty names give -1, and lookup ignores case.
	EXPECT_EQ(-1, FindGameId(nullptr));
	EXPECT_EQ(-1, FindGameId(""));
	EXPECT_EQ(7, FindGameId("BULLY"));
}

TEST_F(ServerConfigurationTest, PasswordsAreStoredHashed)
{
	CServerSettings settings;
	tParsed parsed = Parse(settings,
		"<password>secret</password><rcon>true</rcon><rconport>23000</rconport><rconpassword>admin</rconpassword>");
	ASSERT_TRUE(parsed.m_bResult);
	EXPECT_EQ("", parsed.m_strOutput);
	ASSERT_TRUE(settings.m_Password.HasPassword());
	// The stored text is not the plain password, and Verify is case-sensitive.
	EXPECT_EQ('b', settings.m_Password.GetText()[0]);
	EXPECT_TRUE(settings.m_Password.Verify("secret"));
	EXPECT_FALSE(settings.m_Password.Verify("secreT"));
	EXPECT_TRUE(settings.m_RConPassword.Verify("admin"));
	EXPECT_TRUE(settings.m_bRCon);

	// An empty password element clears the join password; without rcon the
	// remote-console password is not read.
	CServerSettings cleared;
	// An empty password element clears the join password, and with rcon off the rconpassword
	// element is not read.
	parsed = Parse(cleared, "<password></password><rconpassword>admin</rconpassword>");
	ASSERT_TRUE(parsed.m_bResult);
	EXPECT_FALSE(cleared.m_Password.HasPassword());
	EXPECT_FALSE(cleared.m_RConPassword.HasPassword());
}

TEST_F(ServerConfigurationTest, FailedRandomDraw)
{
	// Logging must go to memory before parsing, so LoggedAs can see the error line.
	KeepLog();
	// The join password: the server must not start open.
	{
		CFailingDrawSettings settings;
		tParsed parsed = Parse(settings, "<password>secret</password>");
		// A failed join password stops the start, and the failure is both printed and logged as an
		// error.
		EXPECT_FALSE(parsed.m_bResult);
		EXPECT_TRUE(Has(parsed.m_strOutput, "Failed to set the server password!")) << parsed.m_strOutput;
		EXPECT_TRUE(LoggedAs("[ERROR]   ", "Failed to set the server password!"));
	}
	// No password asked for: nothing to draw.
	{
		CFailingDrawSettings settings;
		// The empty password reaches the base class and succeeds.
		EXPECT_TRUE(Parse(settings, "<password></password>").m_bResult);
	}
	// The remote console is switched off and the start goes on.
	{
		CFailingDrawSettings settings;
		// A failed rcon password is reported but does not fail the start; it turns the remote
		// console off.
		tParsed parsed = Parse(settings, "<rcon>true</rcon><rconpassword>admin</rconpassword>");
		EXPECT_TRUE(parsed.m_bResult);
		EXPECT_TRUE(Has(parsed.m_strOutput, "Failed to set the rcon password!")) << parsed.m_strOutput;
		EXPECT_FALSE(settings.m_bRCon);
	}
}

TEST_F(ServerConfigurationTest, LogFileIsStartedInTheLogPath)
{
	TestSupport::CTempDir dir;
	CServerSettings settings;
	// The log is opened as ServerLog.log inside logpath, and the configured timestamp format
	// replaces the empty one SetUp gave.
	tParsed parsed = Parse(settings, "<logpath>" + dir.GetPath() + "</logpath><logtimestamp>[%Y]</logtimestamp>");
	ASSERT_TRUE(parsed.m_bResult);
	EXPECT_TRUE(m_pContext->GetLog().IsOpen());
	EXPECT_STREQ("[%Y]", m_pContext->GetLog().GetTimestampFormat());
	// A line written after the start must also reach the file.
	Captured([] { Context::Log("after the start"); });
	// Destroying the Context finishes the log before the file is read back.
	m_pContext.reset();
	std::string strLog;
	ASSERT_TRUE(dir.ReadFile("ServerLog.log", strLog));
	EXPECT_TRUE(Has(strLog, "--------------------- Logging Started ----------------------"));
	EXPECT_TRUE(Has(strLog, "after the start"));
}

TEST_F(ServerConfigurationTest, GarbageNeverCrashes)
{
	const std::string inputs[] = {
		"",
		"not xml at all",
		"<server><servername>\xFF\xFE\xC3</servername><game>\x80\x81</game></server>",
		"<server><cvar name='\xC3' value='\xE2\x82'/><rule name='\xF0\x9F' value='\xFF'/></server>",
		"<server><resources><resource src='\xFF\xFF'/></resources><maxplayers>\xC3\xA9</maxplayers></server>",
		"<server><servername>unterminated",
		Bytes("<server><port>1\0" "2</port></server>"),
		Bytes("\x00\x01\x02\x03HBF\xFF\x00\x00"),
		"HBF\xFF\x01\x00\x00\x00",
		"<server><minclientversion>99999999999999999999.-1.x.</minclientversion></server>",
	};
	// Counts the inputs that loaded as element trees; at least four must load, so the parsing
	// below really runs.
	size_t loaded = 0;
	for (const std::string& input : inputs)
	{
		std::unique_ptr<CElementChunk> pRoot;
		// Loading may print parser messages, which are swallowed here.
		Captured([&] { pRoot = LoadText(input); });
		if (!pRoot)
			continue;
		loaded++;
		CServerSettings settings;
		CServerConfiguration config(pRoot.get());
		Captured([&] {
			if (settings.ParseBasics(config))
				settings.ParseLists(config);
		});
		// Even with invalid bytes, the server name stays within the 63-byte limit.
		EXPECT_LE(settings.m_strServerName.size(), 63u);
	}
	// The documents that are XML despite their bytes were read and applied.
	EXPECT_GE(loaded, 4u);
}

TEST_F(ServerConfigurationTest, CommandLineOverrides)
{
	// Logging goes to memory, so each refusal can be checked as an error-level log line.
	KeepLog();
	struct tCase
	{
		std::vector<std::string> m_Args;
		bool m_bResult;
		const char* m_szLine;
		std::function<void(const CServerSettings&)> m_Check;
	};
	// 80 bytes, cut to 63 like the other text settings.
	const std::string strLongIP(80, '1');
	const tCase cases[] = {
		{ {}, true, nullptr, [](const CServerSettings& s) { EXPECT_EQ(22000, s.m_usPort); EXPECT_EQ(32, s.m_iMaxPlayers); } },
		{ { "-port", "22005", "-httpport", "8080", "-rconport", "9090" }, true, nullptr,
			[](const CServerSettings& s) {
				// All three ports are taken from the command line at once.
				EXPECT_EQ(22005, s.m_usPort);
				EXPECT_EQ(8080, s.m_usHTTPPort);
				EXPECT_EQ(9090, s.m_usRConPort);
			} },
		{ { "-port", "65535" }, true, nullptr, [](const CServerSettings& s) { EXPECT_EQ(65535, s.m_usPort); } },
		// Refused, and nothing else is applied either.
		{ { "-port", "70000", "-maxplayers", "10" }, false, "Invalid -port value 70000",
			[](const CServerSettings& s) { EXPECT_EQ(22000, s.m_usPort); EXPECT_EQ(32, s.m_iMaxPlayers); } },
		{ { "-port", "0" }, false, "Invalid -port value 0 given on the command line: a port is a number from 1 to 65535!",
			nullptr },
		{ { "-port", "abc" }, false, "Invalid -port value 0", nullptr },
		{ { "-httpport", "-1" }, false, "Invalid -httpport value -1", nullptr },
		{ { "-rconport", "65536" }, false, "Invalid -rconport value 65536", nullptr },
		// The configuration file's limit, 1 to 127.
		{ { "-maxplayers", "127" }, true, nullptr, [](const CServerSettings& s) { EXPECT_EQ(127, s.m_iMaxPlayers); } },
		{ { "-maxplayers", "128" }, false,
			"Invalid -maxplayers value 128 given on the command line: the player limit is a number from 1 to 127!", nullptr },
		{ { "-maxplayers", "255" }, false, "Invalid -maxplayers value 255", nullptr },
		{ { "-maxplayers", "0" }, false, "Invalid -maxplayers value 0", nullptr },
		{ { "-bindip", strLongIP }, true, nullptr,
			[&](const CServerSettings& s) { EXPECT_EQ(strLongIP.substr(0, 63), s.m_strBindIP); } },
		{ { "-multithreaded" }, true, nullptr, [](const CServerSettings& s) { EXPECT_TRUE(s.m_bMultithreaded); } },
		{ { "-multithreaded", "-disablemultithreaded" }, true, nullptr,
			[](const CServerSettings& s) { EXPECT_FALSE(s.m_bMultithreaded); } },
	};
	for (const tCase& c : cases)
	{
		// argv starts with a program name, as a real command line would.
		std::vector<const char*> argv = { "ZelvoServer" };
		std::string strTrace;
		for (const std::string& arg : c.m_Args)
		{
			argv.push_back(arg.c_str());
			strTrace += arg + " ";
		}
		SCOPED_TRACE(strTrace);
		tStartupOptions options;
		// ParseCommandLine only fills options. ApplyOverrides then checks them: one invalid value
		// refuses the whole set, so "-port 70000 -maxplayers 10" leaves both defaults, and "abc"
		// is reported as 0.
		ParseCommandLine((int)argv.size(), argv.data(), options);
		CServerSettings settings;
		bool bResult = false;
		std::string strOutput = Captured([&] { bResult = settings.ApplyOverrides(options); });
		EXPECT_EQ(c.m_bResult, bResult);
		if (c.m_szLine)
		{
			EXPECT_TRUE(Has(strOutput, c.m_szLine)) << strOutput;
			// Every refusal is logged at error level as well as printed.
			EXPECT_TRUE(LoggedAs("[ERROR]   ", c.m_szLine)) << "logged as an error";
		}
		else
			EXPECT_EQ("", strOutput);
		if (c.m_Check)
			c.m_Check(settings);
	}
}

TEST_F(ServerConfigurationTest, OverridesCannotMakeTheRemoteConsoleShareTheHttpPort)
{
	CServerSettings settings;
	// With rcon on, an override of rconport to 22000, the default httpport, must be refused.
	ASSERT_TRUE(Parse(settings, "<rcon>true</rcon>").m_bResult);
	tStartupOptions options;
	options.m_bRconPortSet = true;
	options.m_iRconPort = 22000;
	std::string strOutput = Captured([&] { EXPECT_FALSE(settings.ApplyOverrides(options)); });
	EXPECT_TRUE(Has(strOutput, "The rconport and httpport cannot match!"));
	// The refused override leaves the configured rcon port, 23000, in place.
	EXPECT_EQ(23000, settings.m_usRConPort);

	// With rcon off, the same override is accepted, matching the configuration file rule.
	settings.m_bRCon = false;
	Captured([&] { EXPECT_TRUE(settings.ApplyOverrides(options)); });
	EXPECT_EQ(22000, settings.m_usRConPort);
}

TEST_F(ServerConfigurationTest, ConfigurationCommands)
{
	CServerSettings settings;
	settings.SetRule("Version", "1.5.12");
	CConfig config;
	// RegisterConfig adds twelve entries to config, and each SetEntry below writes through to
	// settings.
	settings.RegisterConfig(config);
	EXPECT_EQ(12u, config.GetCount());

	const std::string strLong(70, 'm');
	struct tCase
	{
		std::string m_strName;
		std::string m_strValue;
		bool m_bResult;
	};
	// Entry names ignore case (LISTEN_IP). Out-of-range numbers and "on" for rcon are refused, and
	// an empty password clears it.
	const tCase cases[] = {
		{ "server_name", "Srv", true },
		{ "LISTEN_IP", "127.0.0.1", true },
		{ "listen_port", "22010", true },
		{ "listen_port", "70000", false },
		{ "max_players", "64", true },
		{ "max_players", "300", false },
		{ "owner", "me", true },
		{ "website", "w.example", true },
		{ "gamemode_name", "Race", true },
		{ "map_name", strLong, true },
		{ "rcon", "true", true },
		{ "rcon", "on", false },
		{ "rcon_port", "23010", true },
		{ "password", "", true },
	};
	for (const tCase& c : cases)
		EXPECT_EQ(c.m_bResult, config.SetEntry(c.m_strName.c_str(), c.m_strValue.c_str())) << c.m_strName << "=" << c.m_strValue;

	EXPECT_EQ("Srv", settings.m_strServerName);
	EXPECT_EQ("127.0.0.1", settings.m_strBindIP);
	EXPECT_EQ(22010, settings.m_usPort);
	EXPECT_EQ(64, settings.m_iMaxPlayers);
	EXPECT_EQ("Race", settings.m_strGameMode);
	// map_name keeps only its first 63 bytes.
	EXPECT_EQ(strLong.substr(0, 63), settings.m_strMapName);
	EXPECT_TRUE(settings.m_bRCon);
	EXPECT_EQ(23010, settings.m_usRConPort);
	EXPECT_FALSE(settings.m_Password.HasPassword());
	// owner and website become the rules Owner and Website, added after the Version rule that was
	// set first.
	ASSERT_EQ(3u, settings.m_Rules.size());
	EXPECT_EQ("Owner", settings.m_Rules[1].m_strName);
	EXPECT_EQ("Website", settings.m_Rules[2].m_strName);

	EXPECT_TRUE(config.SetEntry("rcon_pass", "pw"));
	EXPECT_TRUE(settings.m_RConPassword.Verify("pw"));

	// A failed draw leaves the password as it was.
	CFailingDrawSettings failing;
	CConfig failingConfig;
	failing.RegisterConfig(failingConfig);
	// A failed draw makes the entry fail and leaves the password unset.
	EXPECT_FALSE(failingConfig.SetEntry("password", "x"));
	EXPECT_FALSE(failing.m_Password.HasPassword());
}
