// The script API fuzz: the real server (the sanitizer build in the test
// command) with a game client joined runs a resource per language that calls
// every documented function and property - the list comes from the server's
// own documentation dump - with hostile values, over and over, from a seed.
// The values include ones that hold one part in many places, and every
// batch hands another fuzzing resource a value (JavaScript's with getters
// and proxies that call the API in turn, and check that they act as their
// own resource). The run passes when every language finished its calls and
// the server quits cleanly without a sanitizer report or a borrowed right.
//
// Settings (environment): TAVRIN_SCRIPT_FUZZ_SEED (default 3),
// TAVRIN_SCRIPT_FUZZ_CALLS (calls per language, default 25000),
// TAVRIN_SCRIPT_FUZZ_LANGUAGES (default "lua,javascript,squirrel"),
// TAVRIN_SCRIPT_FUZZ_SERVER (the server program; default the one built with
// this test), TAVRIN_SCRIPT_FUZZ_TRACE (1, or the languages: every call
// of theirs is logged before it is made, to find the calls that led to a
// failure). The resources' scripts are tests/scriptfuzz/fuzz.{lua,js,nut}
// behind the generated API list.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <tinyxml.h>
#include "TestClient.h"
#include "TestSupport.h"

using namespace TestSupport;

namespace
{
	std::string Setting(const char* szName, const std::string& strDefault)
	{
		const char* szValue = getenv(szName);
		return szValue && *szValue ? szValue : strDefault;
	}

	// One documented function or property.
	struct tEntry
	{
		char m_cKind;           // 'f' namespace function, 'p' namespace property, 'm' method, 'q' class property
		std::string m_strOwner; // the namespace path or the class name
		std::string m_strName;
		std::string m_strMask;  // functions and methods; for properties the mask letter of the type
		bool m_bReadOnly = true; // properties
	};

	// The mask letter of a property's type as the dump names it ("." for any value).
	std::string TypeLetter(const char* szType)
	{
		static const std::pair<const char*, const char*> s_Letters[] = {
			{ "bool", "b" }, { "string", "s" }, { "int", "i" }, { "int64", "i" }, { "number", "f" },
			{ "NetObject", "x" }, { "Object", "x" }, { "Vector2D", "z" }, { "Vector3D", "v" }, { "Matrix4x4", "m" },
		};
		for (const auto& letter : s_Letters)
		{
			if (szType && std::string(szType) == letter.first)
				return letter.second;
		}
		return ".";
	}

	// What is left out, and why: each would end the run rather than test
	// anything (the resources' own start, stop and restart go to the partner
	// resource instead: the scripts see to that).
	bool IsLeftOut(const tEntry& entry)
	{
		static const std::set<std::string> s_Names = {
			"consoleCommand", // console commands quit the server and stop the fuzzing resources
			"shutdown",       // server.shutdown ends the server
			"setPassword",    // a join password would keep the client from joining again
			"httpGet",        // requests leave the machine
		};
		return s_Names.count(entry.m_strName) != 0;
	}

	// Walks the documentation dump: a namespace (owner: its path) holds
	// functions, properties, classes and child namespaces; a class (owner:
	// its name) methods and properties, and the classes derived from it.
	void ReadMembers(const TiXmlElement* pOwner, const std::string& strOwner, bool bClass, std::vector<tEntry>& entries,
		std::vector<std::string>& namespaces)
	{
		for (const TiXmlElement* pChild = pOwner->FirstChildElement(); pChild; pChild = pChild->NextSiblingElement())
		{
			std::string kind = pChild->Value();
			const char* szName = pChild->Attribute("Name");
			if (!szName || !*szName)
				continue;
			if (kind == "Namespace")
			{
				std::string path = strOwner == "global" ? szName : strOwner + "." + szName;
				namespaces.push_back(path);
				ReadMembers(pChild, path, false, entries, namespaces);
				continue;
			}
			if (kind == "Class")
			{
				ReadMembers(pChild, szName, true, entries, namespaces);
				continue;
			}
			tEntry entry;
			entry.m_strOwner = strOwner;
			entry.m_strName = szName;
			if (kind == "Function")
			{
				entry.m_cKind = bClass ? 'm' : 'f';
				entry.m_strMask = pChild->Attribute("Mask") ? pChild->Attribute("Mask") : "";
			}
			else if (kind == "Property")
			{
				entry.m_cKind = bClass ? 'q' : 'p';
				entry.m_bReadOnly = pChild->Attribute("ReadOnly") && std::string(pChild->Attribute("ReadOnly")) == "true";
				entry.m_strMask = TypeLetter(pChild->Attribute("Type"));
			}
			else
				continue;
			if (!IsLeftOut(entry))
				entries.push_back(entry);
		}
	}

	// A string literal every one of the three languages reads the same way
	// (the names and masks are plain ASCII).
	std::string Quote(const std::string& text)
	{
		std::string quoted = "\"";
		for (char c : text)
		{
			if (c == '"' || c == '\\')
				quoted += '\\';
			quoted += c;
		}
		return quoted + "\"";
	}

	// The settings and the API list in the language's syntax, before its runtime.
	std::string Prologue(const std::string& language, uint32_t uiSeed, uint32_t uiCalls, bool bTrace,
		const std::vector<tEntry>& entries, const std::vector<std::string>& namespaces)
	{
		bool bLua = language == "lua", bSquirrel = language == "squirrel";
		const char* szOpen = bLua ? "{" : "[";
		const char* szClose = bLua ? "}" : "]";
		const char* szAssign = bLua ? " = " : (bSquirrel ? " <- " : " = ");
		const char* szDeclare = bLua || bSquirrel ? "" : "var ";
		std::ostringstream out;
		out << szDeclare << "FUZZ_SEED" << szAssign << uiSeed << ";\n";
		out << szDeclare << "FUZZ_CALLS" << szAssign << uiCalls << ";\n";
		out << szDeclare << "FUZZ_BATCH" << szAssign << 100 << ";\n";
		out << szDeclare << "FUZZ_TRACE" << szAssign << (bTrace ? "true" : "false") << ";\n";
		out << szDeclare << "FUZZ_NAMESPACES" << szAssign << szOpen;
		for (size_t i = 0; i < namespaces.size(); i++)
			out << (i ? ", " : "") << Quote(namespaces[i]);
		out << szClose << ";\n";
		out << szDeclare << "FUZZ_API" << szAssign << szOpen << "\n";
		for (const tEntry& entry : entries)
		{
			out << "  " << szOpen << Quote(std::string(1, entry.m_cKind)) << ", " << Quote(entry.m_strOwner) << ", "
				<< Quote(entry.m_strName) << ", ";
			if (entry.m_cKind == 'f' || entry.m_cKind == 'm')
				out << Quote(entry.m_strMask);
			else
				out << (entry.m_bReadOnly ? "true" : "false") << ", " << Quote(entry.m_strMask);
			out << szClose << ",\n";
		}
		out << szClose << ";\n";
		return out.str();
	}

	bool ReadSource(const std::string& name, std::string& text)
	{
		std::ifstream file(std::string(TAVRIN_SOURCE_DIR) + "/tests/scriptfuzz/" + name, std::ios::binary);
		std::stringstream content;
		content << file.rdbuf();
		text = content.str();
		return file.good() || !text.empty();
	}

	// The partner: a resource of elements the fuzzing resources reach, and
	// the one they start, stop and restart.
	const char* const PARTNER_SCRIPT =
		"partnerElements = { gta.createVehicle(90), gta.createPed(7), gta.createBlip(1, Vec3(0, 0, 0)),\n"
		"  gta.createObject(1), gta.createPickup(1240), gta.createSphere(Vec3(0, 0, 0)) }\n"
		"for i, element in ipairs(partnerElements) do element.name = \"partner\" .. i end\n"
		"exportFunction(\"elements\", function() return partnerElements end)\n";
}

TEST(ScriptApiFuzz, EveryDocumentedCallWithHostileValues)
{
	const uint32_t uiSeed = (uint32_t)std::stoul(Setting("TAVRIN_SCRIPT_FUZZ_SEED", "3"));
	const uint32_t uiCalls = (uint32_t)std::stoul(Setting("TAVRIN_SCRIPT_FUZZ_CALLS", "25000"));
	const std::string server = Setting("TAVRIN_SCRIPT_FUZZ_SERVER", ServerBinary());
	const std::string trace = Setting("TAVRIN_SCRIPT_FUZZ_TRACE", "");
	std::vector<std::string> languages;
	{
		std::stringstream list(Setting("TAVRIN_SCRIPT_FUZZ_LANGUAGES", "lua,javascript,squirrel"));
		for (std::string language; std::getline(list, language, ',');)
			languages.push_back(language);
	}
	// A server that died must not take this program with it when told to quit.
	signal(SIGPIPE, SIG_IGN);
	std::cout << "script fuzz: seed " << uiSeed << ", " << uiCalls << " calls per language" << std::endl;

	CTempDir dir;
	uint16_t port = PickFreePort(PORT_UDP);
	ASSERT_TRUE(dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources><resource src=\"partner\"/>"
		"</resources></server>\n"));
	ASSERT_TRUE(WriteScriptResource(dir, "partner", "partner.lua", "lua", PARTNER_SCRIPT));
	CChildProcess process;
	ASSERT_TRUE(StartServerIn(process, dir, port, server)) << process.GetStdout() << process.GetStderr();

	// The API as the server documents it.
	ASSERT_TRUE(process.WriteInput("dumpdoc\n"));
	ASSERT_TRUE(process.WaitForOutput("Documentation dumped", 30.0)) << process.GetStdout();
	TiXmlDocument documentation;
	ASSERT_TRUE(documentation.LoadFile(dir.File("Documentation/Documentation.xml").c_str()));
	const TiXmlElement* pGlobal = documentation.RootElement() ? documentation.RootElement()->FirstChildElement("Namespace") : nullptr;
	ASSERT_NE(nullptr, pGlobal);
	std::vector<tEntry> entries;
	std::vector<std::string> namespaces = { "global" };
	ReadMembers(pGlobal, "global", false, entries, namespaces);
	size_t functions = 0;
	for (const tEntry& entry : entries)
		functions += entry.m_cKind == 'f' || entry.m_cKind == 'm';
	std::cout << "script fuzz: " << functions << " functions and " << entries.size() - functions << " properties" << std::endl;
	ASSERT_GT(functions, 100u);

	// A game client joins before the fuzzing starts, and again whenever a
	// script sends it away.
	std::unique_ptr<CTestClient> pClient;
	auto join = [&](const std::string& name) {
		pClient.reset(new CTestClient());
		pClient->SetIdle([&]() { process.Drain(0.001); });
		return JoinAsPlayer(*pClient, port, name);
	};
	ASSERT_TRUE(join("Fuzzer")) << process.GetStdout();
	struct tLanguage
	{
		const char* m_szName;
		const char* m_szFile;
		const char* m_szTag;
	};
	const tLanguage rgLanguages[] = {
		{ "lua", "fuzz.lua", "lua" },
		{ "javascript", "fuzz.js", "js" },
		{ "squirrel", "fuzz.nut", "squirrel" },
	};
	std::vector<std::string> done;
	for (const tLanguage& language : rgLanguages)
	{
		if (std::find(languages.begin(), languages.end(), language.m_szName) == languages.end())
			continue;
		std::string runtime;
		ASSERT_TRUE(ReadSource(language.m_szFile, runtime)) << language.m_szFile;
		std::string resource = std::string("fuzz_") + language.m_szTag;
		ASSERT_TRUE(WriteScriptResource(dir, resource, language.m_szFile, language.m_szName,
			Prologue(language.m_szName, uiSeed, uiCalls, trace == "1" || Contains(trace, language.m_szName), entries,
				namespaces) + runtime));
		done.push_back(std::string("script fuzz ") + language.m_szTag + " done");
	}
	ASSERT_TRUE(process.WriteInput("refresh\n"));
	for (const tLanguage& language : rgLanguages)
	{
		if (std::find(languages.begin(), languages.end(), language.m_szName) != languages.end())
		{
			ASSERT_TRUE(process.WriteInput(std::string("start fuzz_") + language.m_szTag + "\n"));
		}
	}

	// Generous: the sanitizer build on a loaded machine. The server's output
	// is collected all the while (it must never wait on a full pipe, also
	// while the client joins) and looked through only where it is new.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(120.0 + uiCalls / 100.0);
	size_t rejoins = 0, looked = 0, finished = 0;
	std::vector<bool> found(done.size(), false);
	while (finished < done.size() && std::chrono::steady_clock::now() < deadline)
	{
		pClient->Pump(0.025);
		// A server that died prints no more: what it left is reported below.
		const bool bRunning = process.Drain(0.025);
		const std::string& output = process.GetStdout();
		for (size_t i = 0; i < done.size(); i++)
		{
			if (!found[i] && output.find(done[i], looked) != std::string::npos)
			{
				found[i] = true;
				finished++;
			}
		}
		// A line may have been cut where the output ended.
		looked = output.size() > 256 ? output.size() - 256 : 0;
		if (!bRunning)
			break;
		if (pClient->WasDisconnected() || !pClient->IsConnected())
		{
			// A new name each time: the server may not have seen the end of
			// the last connection yet. A server that takes no client any more
			// (three tries) is as good as gone.
			bool bJoined = false;
			for (int i = 0; i < 3 && !bJoined; i++)
				bJoined = join("Fuzzer" + std::to_string(++rejoins));
			if (!bJoined)
			{
				ADD_FAILURE() << "the client could not join again (disconnect data "
					<< pClient->GetDisconnectData() << ")";
				break;
			}
		}
	}
	std::string missing;
	for (const std::string& line : done)
		missing += Contains(process.GetStdout(), line) ? "" : "\"" + line + "\" ";
	std::cout << "script fuzz: the client joined again " << rejoins << " times" << std::endl;

	pClient->Disconnect();
	// Whether or not the server still runs to read it: Wait reports what it left.
	process.WriteInput("quit\n");
	tRunResult result = process.Wait(120.0);
	const std::string& output = result.m_strStdout;
	EXPECT_TRUE(missing.empty()) << "not done: " << missing << "\n... " << output.substr(output.size() - std::min<size_t>(output.size(), 20000));
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStderr;
	// Code run for another resource (a getter, a proxy trap or a promise job
	// of a value copied into it) acted for its own resource.
	for (const std::string& line : SplitLines(output))
	{
		if (Contains(line, "borrowed rights"))
			ADD_FAILURE() << line;
	}
	for (const std::string& line : SplitLines(result.m_strStdout))
	{
		if (Contains(line, "script fuzz") && Contains(line, "done"))
			std::cout << line << std::endl;
	}
}
