/*
 * Unit tests for the engine context's logging, its per-thread error text, user agent, exception
 * reports, program folder and command-line parsing. The ContextTest fixture gives each test a
 * fresh Context whose log writes into an in-memory stream with no time stamp. It records where the
 * start banner ends, so Logged returns only what the test itself wrote. Output to standard output
 * is captured in one of two ways: as a file through ConsoleOf, or through a pseudo-terminal
 * through TerminalOf, so the colour codes sent only to a terminal can be compared. MarkLogged
 * moves the start point, which lets each case in a loop see only its own lines.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/utsname.h>
#include <unistd.h>
#include "Engine/TavrinContext.h"
#include "Engine/TavrinStream.h"
#include "CommandLine.h"
#include "Startup.h"
#include "TestSupport.h"

using namespace Tavrin3D;

namespace
{
	// The UTF-8 byte order mark, which the log file starts with exactly once.
	const std::string BOM = "\xEF\xBB\xBF";
	// The rule above and below each banner; the test at the banners checks that the banner titles
	// are this same width of 60.
	const std::string DASHES(60, '-');

	std::string StreamText(CUnlimitedStream* pStream)
	{
		// Copies GetLength bytes rather than relying on a terminating zero, so the text comes back
		// whole, CR LF pairs and all.
		return std::string((const char*)pStream->GetData(), pStream->GetLength());
	}

	std::string Platform()
	{
		struct utsname name;
		EXPECT_EQ(0, uname(&name));
		// The system name and machine joined by a space, as the log banner and the user agent are
		// expected to show them.
		return std::string(name.sysname) + " " + name.machine;
	}

	// A context whose log writes into memory, with the console captured.
	class ContextTest : public ::testing::Test
	{
	protected:
		// The time stamp format is cleared before Open so that neither the banner nor later lines
		// carry one. The fixture keeps its own reference to the stream, so the text can still be
		// read after the context, and with it the log, is gone.
		void SetUp() override
		{
			m_pContext = new Context();
			m_pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
			m_pContext->GetLog().SetTimestampFormat("");
			ASSERT_TRUE(m_pContext->GetLog().Open(m_pStream));
			// Recorded after Open, so Logged skips the start banner that Open writes.
			m_BannerEnd = m_pStream->GetLength();
		}

		void TearDown() override
		{
			// Tests that delete the context themselves set the pointer to null, which makes this
			// delete do nothing.
			delete m_pContext;
		}

		// What the log received since the start banner.
		std::string Logged() const
		{
			return StreamText(m_pStream).substr(m_BannerEnd);
		}

		// What the console received while `run` ran, standard output being a
		// file (as under a service manager or a redirect).
		template<class F>
		static std::string ConsoleOf(F run)
		{
			::testing::internal::CaptureStdout();
			// Under gtest's stdout capture, standard output is a file, so the code under test sees
			// no terminal and writes no colour.
			run();
			return ::testing::internal::GetCapturedStdout();
		}

		// What the console received while `run` ran, standard output being a
		// terminal (raw, so the bytes arrive as written). Keep it short: the
		// terminal holds a few kilobytes.
		template<class F>
		static std::string TerminalOf(F run)
		{
			// The master end is read back afterwards; the slave end stands in for standard output
			// while run executes.
			int master = posix_openpt(O_RDWR | O_NOCTTY);
			EXPECT_GE(master, 0);
			EXPECT_EQ(0, grantpt(master));
			EXPECT_EQ(0, unlockpt(master));
			int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
			EXPECT_GE(slave, 0);
			termios raw;
			tcgetattr(slave, &raw);
			// Raw mode turns off output processing; otherwise the terminal would turn each "\n"
			// into "\r\n", and the expected strings would not match.
			cfmakeraw(&raw);
			tcsetattr(slave, TCSANOW, &raw);
			// Flushed first so that output buffered earlier does not land in the terminal, and
			// flushed again after run so that everything it wrote arrives before stdout is
			// restored.
			fflush(stdout);
			int saved = dup(STDOUT_FILENO);
			dup2(slave, STDOUT_FILENO);
			run();
			fflush(stdout);
			dup2(saved, STDOUT_FILENO);
			close(saved);
			close(slave);
			std::string text;
			char buffer[4096];
			pollfd ready = { master, POLLIN, 0 };
			// A zero timeout reads only what is already queued and stops as soon as nothing is
			// left, instead of blocking on an empty terminal.
			while (poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN))
			{
				ssize_t n = read(master, buffer, sizeof(buffer));
				// A read error or end of data also ends the loop, because the slave end is already
				// closed.
				if (n <= 0)
					break;
				text.append(buffer, (size_t)n);
			}
			close(master);
			return text;
		}

		// Makes the next Logged start from the current end of the stream.
		void MarkLogged()
		{
			m_BannerEnd = m_pStream->GetLength();
		}

		Context* m_pContext = nullptr;
		Strong<CUnlimitedStream> m_pStream;
		size_t m_BannerEnd = 0;
	};
}

// Each level's log tag is padded to ten characters, and levels 0 and 7 get no tag. Only one
// trailing newline is dropped: "two\n\n" logs as "two\n" followed by CR LF. A time stamp format is
// applied as a strftime format inside angle brackets, so "<%%>" prints "<<%>> ".
TEST_F(ContextTest, LineFormatAndConsoleColourPerLevel)
{
	struct tCase
	{
		int m_iLevel;
		const char* m_szTimestamp;
		const char* m_szText;
		const char* m_szLogLine;
		const char* m_szConsole;
	};
	const tCase cases[] = {
		{ 0, "", "plain", "plain\r\n", "\033[32;1mplain\033[0;0m\n" },
		{ 1, "", "v", "[VERBOSE] v\r\n", "\033[32;1mv\033[0;0m\n" },
		{ 2, "", "d", "[DEBUG]   d\r\n", "\033[32;1md\033[0;0m\n" },
		{ 3, "T", "i", "<T> [INFO]    i\r\n", "\033[32;1mi\033[0;0m\n" },
		{ 4, "", "w", "[WARN]    w\r\n", "\033[33;1mw\033[0;0m\n" },
		{ 5, "", "e\n", "[ERROR]   e\r\n", "\033[31;1me\033[0;0m\n" },
		{ 6, "", "c", "[CRITICAL]c\r\n", "\033[37;41mc\033[0;0m\n" },
		{ 7, "", "beyond", "beyond\r\n", "\033[32;1mbeyond\033[0;0m\n" },
		{ 3, "", "two\n\n", "[INFO]    two\n\r\n", "\033[32;1mtwo\n\033[0;0m\n" },
		{ 3, "", "", "[INFO]    \r\n", "\033[32;1m\033[0;0m\n" },
		{ 0, "<%%>", "x", "<<%>> x\r\n", "\033[32;1mx\033[0;0m\n" },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_szLogLine);
		m_pContext->GetLog().SetTimestampFormat(c.m_szTimestamp);
		MarkLogged();
		// The same case runs twice. The first run goes to a terminal and must be framed in the
		// level's colour and the reset code.
		std::string terminal = TerminalOf([&] { Context::LogMessage((eLogType)c.m_iLevel, "%s", c.m_szText); });
		EXPECT_EQ(c.m_szLogLine, Logged());
		EXPECT_EQ(c.m_szConsole, terminal);
		// Not a terminal: the same line without colour; the log file alike.
		MarkLogged();
		std::string console = ConsoleOf([&] { Context::LogMessage((eLogType)c.m_iLevel, "%s", c.m_szText); });
		EXPECT_EQ(c.m_szLogLine, Logged());
		std::string plain = c.m_szConsole;
		// The plain console text is derived from the coloured one. The text is cut after the first
		// 'm', which ends the opening colour code, and the last reset code is erased. For example,
		// "\033[32;1mplain\033[0;0m\n" becomes "plain\n".
		plain = plain.substr(plain.find('m') + 1);
		plain.erase(plain.rfind("\033[0;0m"), strlen("\033[0;0m"));
		EXPECT_EQ(plain, console);
	}
}

// Log, LogWarn and LogError map to the INFO, WARN and ERROR tags. The console gets the bare text,
// in green, yellow or red when it is a terminal.
TEST_F(ContextTest, LogWarnErrorUseTheirLevels)
{
	std::string console = ConsoleOf([] {
		Context::Log("a %d", 1);
		Context::LogWarn("b %s", "2");
		Context::LogError("c");
	});
	EXPECT_EQ("[INFO]    a 1\r\n[WARN]    b 2\r\n[ERROR]   c\r\n", Logged());
	EXPECT_EQ("a 1\nb 2\nc\n", console);
	std::string terminal = TerminalOf([] {
		Context::Log("a %d", 1);
		Context::LogWarn("b %s", "2");
		Context::LogError("c");
	});
	EXPECT_EQ("\033[32;1ma 1\033[0;0m\n\033[33;1mb 2\033[0;0m\n\033[31;1mc\033[0;0m\n", terminal);
}

// Whatever a message carries (a player's or a script's text), no control
// sequence of it reaches the console or the log: it is shown escaped. Line
// breaks, tabs and UTF-8 stay, and the console's own colours frame the line.
TEST_F(ContextTest, ControlSequencesInMessagesAreShownNotObeyed)
{
	std::string console = TerminalOf([] {
		Context::LogWarn("%s says \x1b[2J\x1b[31mred\x07\rX \xc2\x9b" "1m \x9b \xc3\xa9\xe4\xbd\xa0", "Zo\xc3\xab");
		Context::Log("two\nlines\twith tab\r\nand CRLF\n");
	});
	const std::string warned = "Zo\xc3\xab says \\x1B[2J\\x1B[31mred\\x07\\rX \\u009B1m \\x9B \xc3\xa9\xe4\xbd\xa0";
	EXPECT_EQ("[WARN]    " + warned + "\r\n[INFO]    two\nlines\twith tab\r\nand CRLF\r\n", Logged());
	EXPECT_EQ("\033[33;1m" + warned + "\033[0;0m\n\033[32;1mtwo\nlines\twith tab\r\nand CRLF\033[0;0m\n", console);
}

// 5000 bytes in, 4095 out. The tag and the line end are added after the cut, so they are never
// lost.
TEST_F(ContextTest, LongMessageIsCutAt4095Bytes)
{
	std::string text(5000, 'a');
	std::string console = ConsoleOf([&] { Context::Log("%s", text.c_str()); });
	EXPECT_EQ("[INFO]    " + std::string(4095, 'a') + "\r\n", Logged());
	EXPECT_EQ(std::string(4095, 'a') + "\n", console);
}

TEST_F(ContextTest, TimestampIsLocalTimeInAngleBrackets)
{
	m_pContext->GetLog().SetTimestampFormat("%Y-%m-%d");
	ConsoleOf([] { Context::Log("x"); });
	std::string line = Logged();
	// 26 bytes: "<YYYY-MM-DD> " is 13, and "[INFO]    x\r\n" is another 13.
	ASSERT_EQ(26u, line.size()) << line;
	EXPECT_TRUE(::testing::internal::RE::FullMatch(line.substr(0, 13), "<[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]> ")) << line;
	EXPECT_EQ("[INFO]    x\r\n", line.substr(13));
}

// A bare CFileLog writes the byte order mark, the start banner, the version and two platform lines
// on Open. Close writes the end banner and drops the log's reference to the stream, leaving only
// this test's reference. A write after Close adds nothing.
TEST_F(ContextTest, BannersAroundTheLog)
{
	Strong<CUnlimitedStream> pStream = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	CFileLog log;
	ASSERT_TRUE(log.Open(pStream));
	EXPECT_TRUE(log.IsOpen());
	log.WriteToLog(LOGTYPE_INFO, "between");
	log.Close();
	EXPECT_EQ(1, pStream->GetRefCount());
	EXPECT_FALSE(log.IsOpen());
	log.WriteToLog(LOGTYPE_INFO, "after the end");

	// The default time-stamp format of a bare log is empty: lines carry none.
	std::string expected = BOM
		+ DASHES + "\r\n"
		+ "--------------------- Logging Started ----------------------\r\n"
		+ DASHES + "\r\n"
		+ "Tavrin 1.2.0\r\n"
		+ "Platform: Linux\r\n"
		+ Platform() + "\r\n"
		+ "[INFO]    between\r\n"
		+ DASHES + "\r\n"
		+ "---------------------- Logging Ended -----------------------\r\n"
		+ DASHES + "\r\n";
	EXPECT_EQ(expected, StreamText(pStream));
	EXPECT_EQ(60u, DASHES.size());
	EXPECT_EQ(60u, strlen("--------------------- Logging Started ----------------------"));
}

// Deleting the context uninstalls it, so Get returns null, and closes its log with the end banner.
// Static logging still works afterwards, but it reaches only the console.
TEST_F(ContextTest, ContextTeardownClosesTheLogAndUninstalls)
{
	EXPECT_EQ(m_pContext, Context::Get());
	delete m_pContext;
	m_pContext = nullptr;
	EXPECT_EQ(nullptr, Context::Get());
	std::string text = Logged();
	EXPECT_EQ(DASHES + "\r\n---------------------- Logging Ended -----------------------\r\n" + DASHES + "\r\n", text);

	// Without a context lines still reach the console.
	EXPECT_EQ("alone\n", ConsoleOf([] { Context::LogWarn("alone"); }));
}

// Slot 7 is accepted and slot 8 is ignored. Holding the object adds one reference, and the
// context's destruction gives it back.
TEST_F(ContextTest, HeldObjectsAreReleasedAtTeardown)
{
	Strong<CUnlimitedStream> pObject = Strong<CUnlimitedStream>::Adopt(new CUnlimitedStream());
	m_pContext->SetHeldObject(7, pObject);
	m_pContext->SetHeldObject(8, pObject);   // out of range: ignored
	EXPECT_EQ(pObject.Get(), m_pContext->GetHeldObject(7));
	EXPECT_EQ(nullptr, m_pContext->GetHeldObject(8));
	EXPECT_EQ(2, pObject->GetRefCount());
	delete m_pContext;
	m_pContext = nullptr;
	EXPECT_EQ(1, pObject->GetRefCount());
}

// Four threads write 200 lines each at the same time. Each logged line must parse whole, with its
// 32 dots intact, and each thread's lines must appear in the order they were written. The console
// must receive exactly 800 line ends.
TEST_F(ContextTest, LinesFromManyThreadsStayWhole)
{
	static constexpr int THREADS = 4, LINES = 200;
	std::string console = ConsoleOf([] {
		std::vector<std::thread> threads;
		for (int t = 0; t < THREADS; t++)
			threads.emplace_back([t]() {
				for (int i = 0; i < LINES; i++)
					Context::Log("thread %d line %03d %s", t, i, "................................");
			});
		for (std::thread& thread : threads)
			thread.join();
	});

	std::string text = Logged();
	int counts[THREADS] = {};
	size_t at = 0;
	while (at < text.size())
	{
		size_t end = text.find("\r\n", at);
		ASSERT_NE(std::string::npos, end);
		std::string line = text.substr(at, end - at);
		int t = -1, i = -1;
		char dots[64] = {};
		ASSERT_EQ(3, sscanf(line.c_str(), "[INFO]    thread %d line %d %63s", &t, &i, dots)) << line;
		ASSERT_TRUE(t >= 0 && t < THREADS) << line;
		EXPECT_EQ(counts[t], i) << line;
		EXPECT_EQ(32u, strlen(dots)) << line;
		counts[t]++;
		// Skips the two bytes of CR LF to reach the start of the next line.
		at = end + 2;
	}
	for (int t = 0; t < THREADS; t++)
		EXPECT_EQ(LINES, counts[t]);
	EXPECT_EQ((size_t)(THREADS * LINES), (size_t)std::count(console.begin(), console.end(), '\n'));
}

TEST_F(ContextTest, AssertionReportIsLoggedAsErrorWhenEnabled)
{
	// g_bAsserts is global, so it is saved here and restored at the end to keep other tests
	// unaffected.
	bool bSaved = g_bAsserts;
	g_bAsserts = true;
	// TASSERT sits on the next line, and the report must name that line. It names the function as
	// operator() because the assertion runs inside the lambda.
	int iLine = __LINE__ + 1;
	std::string console = ConsoleOf([] { TASSERT(1 + 1 == 3); });
	EXPECT_EQ(0u, console.find("Assertion failed!"));
	std::string expected = std::string("[ERROR]   Assertion failed!\n\nFile: ") + __FILE__
		+ "\nFunction: operator()\nLine: " + std::to_string(iLine) + "\n\nExpression: 1 + 1 == 3\r\n";
	EXPECT_EQ(expected, Logged());

	MarkLogged();
	g_bAsserts = false;
	// With assertions disabled, a failing TASSERT writes nothing to either the console or the log.
	EXPECT_EQ("", ConsoleOf([] { TASSERT(false); }));
	EXPECT_EQ("", Logged());
	g_bAsserts = bSaved;
}

TEST_F(ContextTest, LoggerPassesFormattedTextToLog)
{
	// LogFormatted formats the arguments and hands the finished text to the virtual Log. A
	// subclass that overrides Log therefore receives "5-x", and nothing reaches the context's log.
	struct CRecordingLogger : public Logger
	{
		void Log(eLogType level, const TChar* szText) override
		{
			m_Level = level;
			m_strText = szText;
		}
		eLogType m_Level = LOGTYPE_NONE;
		std::string m_strText;
	};
	CRecordingLogger recorder;
	recorder.LogFormatted(LOGTYPE_WARN, "%d-%s", 5, "x");
	EXPECT_EQ(LOGTYPE_WARN, recorder.m_Level);
	EXPECT_EQ("5-x", recorder.m_strText);
	EXPECT_EQ("", Logged());

	// The root logger writes through the context; its text is not a format.
	Logger root;
	// The base Logger passes its text through the context as data, so the "%" in "100% done" is
	// not read as a format.
	ConsoleOf([&] { root.LogFormatted(LOGTYPE_ERROR, "%s", "100% done"); });
	EXPECT_EQ("[ERROR]   100% done\r\n", Logged());
}

// Two contexts are created one after the other with the same folder. StartLog appends to
// ServerLog.log, and the byte order mark appears only at the very start. Each run adds its own
// start and end banners. A null time stamp format selects the default "%d/%m/%Y - %X".
TEST(ContextLogFile, StartLogAppendsToServerLogWithOneMark)
{
	TestSupport::CTempDir dir;
	// A folder name far longer than 64 bytes must be used in full.
	std::string folder = "logs/" + std::string(120, 'L');
	// Writing a file into the folder creates the 120-character folder before the log needs it.
	ASSERT_TRUE(dir.WriteFile(folder + "/keep", ""));
	std::string path = dir.File(folder);

	::testing::internal::CaptureStdout();
	{
		Context context;
		ASSERT_TRUE(context.StartLog(path.c_str(), "%Y"));
		Context::Log("first run");
	}
	{
		Context context;
		ASSERT_TRUE(context.StartLog(path.c_str(), nullptr));
		EXPECT_STREQ("%d/%m/%Y - %X", context.GetLog().GetTimestampFormat());
		Context::LogError("second run");
	}
	::testing::internal::GetCapturedStdout();

	std::string text;
	ASSERT_TRUE(dir.ReadFile(folder + "/ServerLog.log", text));
	ASSERT_EQ(BOM, text.substr(0, 3));
	EXPECT_EQ(std::string::npos, text.find(BOM, 3));
	size_t started = text.find("Logging Started");
	ASSERT_NE(std::string::npos, started);
	EXPECT_NE(std::string::npos, text.find("Logging Started", started + 1));
	size_t first = text.find("[INFO]    first run\r\n");
	size_t second = text.find("[ERROR]   second run\r\n");
	EXPECT_NE(std::string::npos, first);
	EXPECT_NE(std::string::npos, second);
	EXPECT_LT(first, second);
	EXPECT_TRUE(::testing::internal::RE::PartialMatch(text, "<[0-9][0-9][0-9][0-9]> \\[INFO\\]    first run"));
	// Each run ends with its closing banner.
	std::string ended = "---------------------- Logging Ended -----------------------\r\n";
	size_t end1 = text.find(ended);
	ASSERT_NE(std::string::npos, end1);
	EXPECT_LT(first, end1);
	EXPECT_LT(end1, second);
	EXPECT_NE(std::string::npos, text.find(ended, second));
	// The file must end with the last rule: its position plus 60 dashes and CR LF gives the file
	// size.
	EXPECT_EQ(text.size(), text.rfind(DASHES + "\r\n") + 62);
}

// No log path means no log file, silently; a log file that cannot be opened
// leaves logging to the console, which names the file and the reason.
TEST(ContextLogFile, UnusableLogPathLeavesLoggingOff)
{
	// An empty path makes StartLog fail silently. A missing folder makes it fail with one console
	// line naming the file and the system error. In both cases, later lines still reach the
	// console.
	const char* paths[] = { "", "/nonexistent-folder-for-tavrin/sub" };
	::testing::internal::CaptureStdout();
	for (const char* szPath : paths)
	{
		Context context;
		EXPECT_FALSE(context.StartLog(szPath, ""));
		EXPECT_FALSE(context.GetLog().IsOpen());
		Context::Log("still fine");
	}
	std::string console = ::testing::internal::GetCapturedStdout();
	EXPECT_EQ("still fine\n"
		"Cannot open the log file /nonexistent-folder-for-tavrin/sub/ServerLog.log (No such file or directory): "
		"the log goes to the console only\n"
		"still fine\n", console);
	// The log code must not create the missing folder.
	EXPECT_NE(0, access("/nonexistent-folder-for-tavrin", F_OK));
}

// SetError always returns false and keeps at most 1023 characters. Its own previous text may be
// passed back in as an argument.
TEST(ContextErrors, SetErrorCutsAt1023AndReturnsFalse)
{
	std::string text(2000, 'e');
	EXPECT_FALSE(SetError("%s", text.c_str()));
	EXPECT_EQ(std::string(1023, 'e'), g_szError);

	EXPECT_FALSE(SetError("code %d", 7));
	EXPECT_STREQ("code 7", g_szError);
	// The previous text may be part of the new one.
	SetError("%s, again", g_szError);
	EXPECT_STREQ("code 7, again", g_szError);
}

// g_szError is kept per thread. The worker starts with empty text, and setting it there leaves the
// main thread's "main" in place.
TEST(ContextErrors, LastErrorIsPerThread)
{
	SetError("main");
	std::string other;
	std::thread thread([&other]() {
		other = g_szError;   // a new thread starts with no error
		SetError("worker");
		other += "|";
		other += g_szError;
	});
	thread.join();
	EXPECT_EQ("|worker", other);
	EXPECT_STREQ("main", g_szError);
}

// AddUserAgent puts exactly one space before each component after the first. A component that
// starts with a space therefore produces two spaces, as BuildUserAgent's result also shows.
TEST(ContextUserAgent, ComponentsAreSeparatedByOneSpace)
{
	Context context;
	EXPECT_EQ("", context.GetUserAgent());
	context.AddUserAgent("A/1");
	EXPECT_EQ("A/1", context.GetUserAgent());
	context.AddUserAgent(" (B C)");
	EXPECT_EQ("A/1  (B C)", context.GetUserAgent());

	Context server;
	BuildUserAgent(&server);
	EXPECT_EQ("Tavrin3D/1.2.0  (" + Platform() + ") ZelvoServer/1.5.12", server.GetUserAgent());
}

namespace
{
	struct XDerived : public XException
	{
		// A derived exception type with a code, used to check that the report shows the dynamic
		// type's name.
		XDerived() : XException("derived", 0x80004005u) {}
	};

	// Returns the report for whatever raise throws, or "nothing thrown" when raise returns
	// normally.
	template<class F>
	std::string Describe(F raise)
	{
		try
		{
			raise();
		}
		catch (...)
		{
			return DescribeCurrentException();
		}
		return "nothing thrown";
	}
}

// A code is shown in hex and in decimal (31 is 0x1F), and null or empty text leaves its line out.
// File and Line may appear without Function, and Function without File and Line. Type names are
// demangled, including the anonymous namespace. A standard exception supplies its what() text,
// while an int has no details.
TEST(ContextExceptions, ReportText)
{
	const std::string head = "An unhandled exception of type '";
	struct tCase
	{
		std::string m_strExpected;
		std::function<void()> m_Raise;
	};
	const tCase cases[] = {
		{ head + "Tavrin3D::XException' occurred\n\nCode: 0x1F (31)\nAdditional information: bad\n\nFile: a.cpp\nFunction: Fn\nLine: 12",
			[] { throw XException("bad", 31, "a.cpp", "Fn", 12); } },
		{ head + "Tavrin3D::XException' occurred",
			[] { throw XException(nullptr); } },
		{ head + "Tavrin3D::XException' occurred\n\nAdditional information: only text",
			[] { throw XException("only text"); } },
		{ head + "Tavrin3D::XException' occurred\n\nCode: 0x2A (42)",
			[] { throw XException("", 42); } },
		{ head + "Tavrin3D::XException' occurred\n\nFile: f.cpp\nLine: 3",
			[] { throw XException(nullptr, 0, "f.cpp", nullptr, 3); } },
		{ head + "Tavrin3D::XException' occurred\n\nFunction: Go",
			[] { throw XException(nullptr, 0, nullptr, "Go"); } },
		{ head + "(anonymous namespace)::XDerived' occurred\n\nCode: 0x80004005 (2147500037)\nAdditional information: derived",
			[] { throw XDerived(); } },
		{ head + "std::runtime_error' occurred\n\nAdditional information: boom",
			[] { throw std::runtime_error("boom"); } },
		{ head + "std::runtime_error' occurred",
			[] { throw std::runtime_error(""); } },
		{ head + "int' occurred",
			[] { throw 5; } },
	};
	for (const tCase& c : cases)
		EXPECT_EQ(c.m_strExpected, Describe(c.m_Raise));
}

// ReportUnhandledException must be called inside a catch block. It logs the report at the ERROR
// level and writes the same text, without the tag, to the console.
TEST_F(ContextTest, UnhandledExceptionIsReportedAsError)
{
	std::string console = ConsoleOf([] {
		try
		{
			throw std::logic_error("broken");
		}
		catch (...)
		{
			ReportUnhandledException();
		}
	});
	EXPECT_EQ("[ERROR]   An unhandled exception of type 'std::logic_error' occurred\n\nAdditional information: broken\r\n", Logged());
	EXPECT_EQ("An unhandled exception of type 'std::logic_error' occurred\n\nAdditional information: broken\n", console);
}

// The folder is absolute and ends with a slash, so the executable's name can be appended directly.
TEST(ContextProgram, DirectoryOfTheRunningProgram)
{
	std::string dir = GetProgramDirectory();
	ASSERT_FALSE(dir.empty());
	EXPECT_EQ('/', dir.front());
	EXPECT_EQ('/', dir.back());
	EXPECT_EQ(0, access((dir + "unit_tests").c_str(), X_OK)) << dir;
}

// Option names are matched without regard to case, and a later repeat wins. The next argument is
// taken as the value even when it looks like an option, and a missing value leaves the option
// unset. A port is not range-checked, and a value that is not a number gives 0. Unknown words are
// ignored, and argv[0] is parsed like any other argument.
TEST(CommandLine, OptionsTable)
{
	struct tCase
	{
		std::vector<const char*> m_Args;
		std::function<void(tStartupOptions&)> m_Expect;   // changes from the defaults
	};
	const tCase cases[] = {
		{ { "ZelvoServer" }, [](tStartupOptions&) {} },
		{ { "x", "-config", "other.xml" }, [](tStartupOptions& o) { o.m_strConfigPath = "other.xml"; } },
		{ { "x", "-config" }, [](tStartupOptions&) {} },
		{ { "x", "-CONFIG", "a.xml", "-Config", "b.xml" }, [](tStartupOptions& o) { o.m_strConfigPath = "b.xml"; } },
		{ { "x", "-config", "-noinput" }, [](tStartupOptions& o) { o.m_strConfigPath = "-noinput"; } },
		{ { "x", "-port", "70000" }, [](tStartupOptions& o) { o.m_bPortSet = true; o.m_iPort = 70000; } },
		{ { "x", "-port", "abc" }, [](tStartupOptions& o) { o.m_bPortSet = true; o.m_iPort = 0; } },
		{ { "x", "-port", "1", "-PORT", "2" }, [](tStartupOptions& o) { o.m_bPortSet = true; o.m_iPort = 2; } },
		{ { "x", "-port" }, [](tStartupOptions&) {} },
		{ { "x", "-maxplayers", "200" }, [](tStartupOptions& o) { o.m_bMaxPlayersSet = true; o.m_iMaxPlayers = 200; } },
		{ { "x", "-httpport", "8080", "-rconport", "9000" },
			[](tStartupOptions& o) { o.m_bHttpPortSet = true; o.m_iHttpPort = 8080; o.m_bRconPortSet = true; o.m_iRconPort = 9000; } },
		{ { "x", "-bindip", "-port" }, [](tStartupOptions& o) { o.m_bBindIPSet = true; o.m_strBindIP = "-port"; } },
		{ { "x", "-noinput", "-NOINPUT", "-DumpDoc", "-allowadmin", "stray" },
			[](tStartupOptions& o) { o.m_bNoInput = true; o.m_bDumpDoc = true; } },
		{ { "x", "-multithreaded", "-disablemultithreaded" }, [](tStartupOptions& o) { o.m_bMultithreadedSet = true; o.m_bMultithreaded = false; } },
		{ { "x", "-disablemultithreaded", "-MultiThreaded" }, [](tStartupOptions& o) { o.m_bMultithreadedSet = true; o.m_bMultithreaded = true; } },
		{ { "-noinput" }, [](tStartupOptions& o) { o.m_bNoInput = true; } },   // the program name is read too
	};
	for (const tCase& c : cases)
	{
		std::string trace;
		for (const char* szArg : c.m_Args)
			trace += std::string(szArg) + " ";
		SCOPED_TRACE(trace);
		// Both sets of options start from the defaults; the case's lambda then applies only the
		// changes the parse should make.
		tStartupOptions parsed, expected;
		ParseCommandLine((int)c.m_Args.size(), c.m_Args.data(), parsed);
		c.m_Expect(expected);
		EXPECT_EQ(expected.m_strConfigPath, parsed.m_strConfigPath);
		EXPECT_EQ(expected.m_bDumpDoc, parsed.m_bDumpDoc);
		EXPECT_EQ(expected.m_bNoInput, parsed.m_bNoInput);
		EXPECT_EQ(expected.m_bPortSet, parsed.m_bPortSet);
		EXPECT_EQ(expected.m_iPort, parsed.m_iPort);
		EXPECT_EQ(expected.m_bHttpPortSet, parsed.m_bHttpPortSet);
		EXPECT_EQ(expected.m_iHttpPort, parsed.m_iHttpPort);
		EXPECT_EQ(expected.m_bRconPortSet, parsed.m_bRconPortSet);
		EXPECT_EQ(expected.m_iRconPort, parsed.m_iRconPort);
		EXPECT_EQ(expected.m_bMaxPlayersSet, parsed.m_bMaxPlayersSet);
		EXPECT_EQ(expected.m_iMaxPlayers, parsed.m_iMaxPlayers);
		EXPECT_EQ(expected.m_bBindIPSet, parsed.m_bBindIPSet);
		EXPECT_EQ(expected.m_strBindIP, parsed.m_strBindIP);
		EXPECT_EQ(expected.m_bMultithreadedSet, parsed.m_bMultithreadedSet);
		EXPECT_EQ(expected.m_bMultithreaded, parsed.m_bMultithreaded);
	}
}
