/*
 * Tests for the command table: case-insensitive handler names, how a console line is split into a
 * command and its parameters, the length limits on lines and parameters, the console-only gate
 * with its fallback for unknown commands, and names that share a hash key. The last test drives
 * the same table through the script functions it registers, where each handler belongs to the
 * resource that added it. Every handler here appends what it received to a vector owned by the
 * test, so each check reads back those vectors.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "Scripting/Commands.h"
#include "Engine/TavrinArguments.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinNative.h"

using namespace Tavrin3D;

namespace
{
	// One recorded call; m_bNullParameters tells a command given with no parameters apart from one
	// given empty parameters, since both store an empty string.
	struct tCall
	{
		std::string m_strCommand;
		std::string m_strParameters;
		bool m_bNullParameters;
	};

	class CRecordingHandler : public CCommandHandler
	{
	public:
		CRecordingHandler(std::vector<tCall>* pCalls, bool bConsoleOnly) : m_pCalls(pCalls) { SetConsoleOnly(bConsoleOnly); }
		void Execute(const TChar* szCommand, const TChar* szParameters, CBaseObject*) override
		{
			// A null parameter pointer is stored as an empty string with the flag set, because
			// std::string cannot be built from null.
			m_pCalls->push_back({ szCommand, szParameters ? szParameters : "", szParameters == nullptr });
		}
		std::vector<tCall>* m_pCalls;
	};

	// A script function that records what it was called with.
	class CRecordingFunction : public CFunction
	{
	public:
		bool Call(CArgumentArray* pArguments, CReturnValue*) override
		{
			m_Counts.push_back(pArguments->GetCount());
			return true;
		}
		std::vector<size_t> m_Counts;
	};

	struct CommandTable : ::testing::Test
	{
		// "start" is console-only, "say" is not, and the fallback for unknown commands is
		// console-only and records into its own vector.
		CommandTable()
		{
			table.AddCommandHandler(new CRecordingHandler(&calls, true), "start");
			table.AddCommandHandler(new CRecordingHandler(&calls, false), "say");
			table.AddUnhandledCmdProc(new CRecordingHandler(&unhandled, true));
		}
		CCommandHandlers table;
		std::vector<tCall> calls;
		std::vector<tCall> unhandled;
	};
}

TEST_F(CommandTable, NamesIgnoreCaseAndFirstRegistrationStays)
{
	std::vector<tCall> other;
	// Registering "START" is refused because "start" already exists in another case, so the
	// handler writing to other must never run.
	EXPECT_FALSE(table.AddCommandHandler(new CRecordingHandler(&other, true), "START"));
	// Only the first space after the command is taken as the separator, so "/StArT  myres" gives
	// the parameters " myres" with the second space kept.
	EXPECT_TRUE(table.ConsoleCommand("/StArT  myres", nullptr, true));
	ASSERT_EQ(1u, calls.size());
	EXPECT_EQ(" myres", calls[0].m_strParameters);
	EXPECT_TRUE(other.empty());
}

TEST_F(CommandTable, LinesAndParameters)
{
	// Trailing CR/LF pairs are stripped; a line without a leading slash goes to "say" as a whole,
	// yet the call still reports false; a lone "/" or an empty line reaches no handler.
	struct { const char* line; bool result; const char* command; const char* parameters; } cases[] = {
		{ "/start res\r\n", true, "start", "res" },
		{ "/start", true, "start", "" },
		{ "/start\r\n\r\n", true, "start", "" },
		{ "hello all", false, "say", "hello all" },
		{ "/", false, nullptr, nullptr },
		{ "", false, nullptr, nullptr },
	};
	for (const auto& c : cases)
	{
		calls.clear();
		EXPECT_EQ(c.result, table.ConsoleCommand(c.line, nullptr, true)) << c.line;
		if (c.command)
		{
			ASSERT_EQ(1u, calls.size()) << c.line;
			EXPECT_EQ(c.parameters, calls[0].m_strParameters) << c.line;
		}
		else
			EXPECT_TRUE(calls.empty()) << c.line;
	}
}

TEST_F(CommandTable, LineLengthLimits)
{
	// "/start " is 7 bytes, so 248 more makes exactly 255, the longest line accepted; one more
	// byte is rejected.
	std::string line255 = "/start " + std::string(248, 'x');
	ASSERT_EQ(255u, line255.size());
	EXPECT_TRUE(table.ConsoleCommand(line255.c_str(), nullptr, true));
	std::string line256 = line255 + "x";
	EXPECT_FALSE(table.ConsoleCommand(line256.c_str(), nullptr, true));

	// Parameters are cut at 255 bytes without splitting a character.
	calls.clear();
	// 254 bytes plus the two-byte UTF-8 "é" make 256; cutting at 255 would split the character, so
	// both of its bytes are dropped and 254 remain.
	std::string parameters = std::string(254, 'a') + "\xC3\xA9";
	EXPECT_TRUE(table.Trigger("start", parameters.c_str(), nullptr, true));
	ASSERT_EQ(1u, calls.size());
	EXPECT_EQ(std::string(254, 'a'), calls[0].m_strParameters);
}

TEST_F(CommandTable, ConsoleOnlyAndUnknownCommands)
{
	// A caller that is not the console cannot run a console-only command, and
	// the console-only fallback stays silent for it.
	EXPECT_FALSE(table.ConsoleCommandOnly("start res", nullptr, false));
	EXPECT_TRUE(calls.empty());
	EXPECT_TRUE(unhandled.empty());
	// The same caller can still run "say", which is not console-only.
	EXPECT_TRUE(table.Trigger("say", "hi", nullptr, false));

	// The fallback receives the unknown name and the rest of the line as parameters; a bare word
	// with nothing after it gives null parameters.
	EXPECT_FALSE(table.ConsoleCommandOnly("nosuch a b", nullptr, true));
	EXPECT_FALSE(table.ConsoleCommandOnly("bare", nullptr, true));
	ASSERT_EQ(2u, unhandled.size());
	EXPECT_EQ("nosuch", unhandled[0].m_strCommand);
	EXPECT_EQ("a b", unhandled[0].m_strParameters);
	EXPECT_TRUE(unhandled[1].m_bNullParameters);
}

TEST_F(CommandTable, CollidingNamesStayApart)
{
	// Two names whose lower-cased CRC-32 is the same.
	const std::string a = "nidmovh", b = "bubanxn";
	ASSERT_EQ(GetNameKey(a), GetNameKey(b));
	std::vector<tCall> first, second;
	EXPECT_TRUE(table.AddCommandHandler(new CRecordingHandler(&first, false), a.c_str()));
	// The second registration succeeds despite the equal key, so lookup must compare full names,
	// and triggering b reaches only its own handler.
	EXPECT_TRUE(table.AddCommandHandler(new CRecordingHandler(&second, false), b.c_str()));
	EXPECT_TRUE(table.Trigger(b.c_str(), "", nullptr, false));
	EXPECT_TRUE(first.empty());
	EXPECT_EQ(1u, second.size());
}

TEST(CommandScriptAPI, AddRemoveHasAndOwnership)
{
	CScripting scripting;
	CCommandHandlers table;
	table.SetServerSide(true);
	table.RegisterFunctions(&scripting);
	// Finds the named script function among the global functions and calls it; the native state is
	// kept in a static until the next call so that the returned argument can still be read.
	auto call = [&](const char* szName, CArgumentArray& arguments, CResource* pResource) -> CArgument*
	{
		static CNativeState* s_pState = nullptr;
		delete s_pState;
		s_pState = new CNativeState(&scripting, pResource, &arguments);
		for (ReflectedFunction* pFunction : scripting.m_Global.m_Functions)
			if (!strcmp(pFunction->m_Function.GetName(), szName))
			{
				EXPECT_TRUE(pFunction->Call(s_pState, (int)arguments.GetCount())) << szName;
				return s_pState->GetReturnArgument();
			}
		ADD_FAILURE() << szName;
		return nullptr;
	};
	// Opaque owners: the API only compares them.
	int ownerA = 0, ownerB = 0;
	CResource* pA = reinterpret_cast<CResource*>(&ownerA);
	CResource* pB = reinterpret_cast<CResource*>(&ownerB);

	Strong<CRecordingFunction> pFunction = Strong<CRecordingFunction>::Adopt(new CRecordingFunction());
	CArgumentArray add(3);
	add.AddString("greet");
	add.AddAndOwn(new CArgumentFunction(pFunction));
	EXPECT_TRUE(call("addCommandHandler", add, pA)->ToBoolean());
	// Another resource cannot take it, even asking to replace it.
	CArgumentArray replace(3);
	replace.AddString("GREET");
	replace.AddAndOwn(new CArgumentFunction(pFunction));
	replace.AddBoolean(true);
	// Passing true as the third argument asks for replacement, which is refused for pB because pA
	// owns the command but allowed for pA itself.
	EXPECT_FALSE(call("addCommandHandler", replace, pB)->ToBoolean());
	EXPECT_TRUE(call("addCommandHandler", replace, pA)->ToBoolean());

	CArgumentArray name(1);
	name.AddString("greet");
	EXPECT_TRUE(call("hasCommandHandler", name, pB)->ToBoolean());
	// A script command is not console-only; on the server it gets the client too.
	EXPECT_TRUE(table.Trigger("greet", "x", nullptr, false));
	ASSERT_EQ(1u, pFunction->m_Counts.size());
	// When triggered on the server side, the script function receives three arguments.
	EXPECT_EQ(3u, pFunction->m_Counts[0]);

	// Only the owning resource can remove the command; afterwards it no longer exists.
	EXPECT_FALSE(call("removeCommandHandler", name, pB)->ToBoolean());
	EXPECT_TRUE(call("removeCommandHandler", name, pA)->ToBoolean());
	EXPECT_FALSE(call("hasCommandHandler", name, pA)->ToBoolean());
}
