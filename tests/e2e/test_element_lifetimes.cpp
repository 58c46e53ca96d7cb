// Element lifetimes in the real server under the sanitizers, with a client
// joined: a destroyed element is refused in every language, also where the
// JavaScript host would otherwise destroy it twice; and what each language
// receives of the values other resources hand it, as the README says.
#include <csignal>
#include <gtest/gtest.h>
#include "TestClient.h"
#include "TestSupport.h"
#include "Waits.h"

using namespace TestSupport;

namespace
{
	// A server in the folder with the resources named, and a client joined.
	class CJoinedServer
	{
	public:
		bool Start(CTempDir& dir, const std::string& resources)
		{
			m_Port = PickFreePort(PORT_UDP);
			dir.WriteFile("server.xml", "<server><logpath>.</logpath><resources>" + resources + "</resources></server>");
			return StartServerIn(m_Process, dir, m_Port) && JoinAsPlayer(m_Client, m_Port, "Alice");
		}

		// Waits for the text while the client keeps its connection.
		bool WaitFor(const std::string& text)
		{
			return WaitUntil([&] { return Contains(m_Process.GetStdout(), text); },
				[&] { m_Client.Pump(0.05); m_Process.WaitForOutput(text, 0.05); }, 20.0);
		}

		// Quits; the sanitizers' reports fail the test. A server that died
		// must not take the test with it when told to quit.
		tRunResult Quit()
		{
			m_Client.Disconnect();
			signal(SIGPIPE, SIG_IGN);
			m_Process.WriteInput("quit\n");
			return m_Process.Wait(60.0);
		}

		uint16_t m_Port = 0;
		CChildProcess m_Process;
		CTestClient m_Client;
	};
}

// A destroyed ped given to a client as its player, collected, then despawned
// from a timer: the ped is refused, and nothing is read after it is freed.
TEST(ElementLifetimes, ADestroyedPedIsNoClientsPlayerInJavaScript)
{
	CTempDir dir;
	WriteScriptResource(dir, "js", "server.js", "javascript",
		"addEventHandler('OnPlayerJoined', function() { setTimeout(function() {\n"
		"  var ped = gta.createPed(7);\n"
		"  destroyElement(ped);\n"
		"  try { getConsole().player = ped; console.log('player taken'); }\n"
		"  catch (e) { console.log('player refused: ' + e.message); }\n"
		"  ped = null;\n"
		"  collectAllGarbage();\n"
		"  getConsole().despawnPlayer();\n"
		"  console.log('timer done');\n"
		"}, 10); });\n");
	CJoinedServer server;
	ASSERT_TRUE(server.Start(dir, "<resource src=\"js\"/>")) << server.m_Process.GetStdout();
	EXPECT_TRUE(server.WaitFor("timer done")) << server.m_Process.GetStdout();
	tRunResult result = server.Quit();
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	EXPECT_TRUE(Contains(result.m_strStdout, "player refused: The element for argument 1 has been destroyed"))
		<< result.m_strStdout;
}

// Each language gets the same refusals on a destroyed element.
TEST(ElementLifetimes, EveryLanguageRefusesADestroyedElement)
{
	CTempDir dir;
	WriteScriptResource(dir, "lua", "server.lua", "lua",
		"local ped = gta.createPed(7)\n"
		"destroyElement(ped)\n"
		"for _, f in ipairs({ function() ped:setData('self', ped) end, function() ped.position = Vec3(1, 1, 1) end,\n"
		"    function() getConsole().player = ped end, function() ped.name = 'x' end }) do\n"
		"  local ok, e = pcall(f)\n"
		"  print('lua ' .. tostring(ok) .. ' ' .. tostring(e))\n"
		"end\n"
		"print('lua id ' .. ped.id)\n");
	WriteScriptResource(dir, "js", "server.js", "javascript",
		"var ped = gta.createPed(7);\n"
		"destroyElement(ped);\n"
		"[function() { ped.setData('self', ped); }, function() { ped.position = new Vec3(1, 1, 1); },\n"
		" function() { getConsole().player = ped; }, function() { ped.name = 'x'; }].forEach(function(f) {\n"
		"  try { f(); console.log('js true'); } catch (e) { console.log('js false ' + e.message); }\n"
		"});\n"
		"console.log('js id ' + ped.id);\n");
	WriteScriptResource(dir, "sq", "server.nut", "squirrel",
		"local ped = gta.createPed(7);\n"
		"destroyElement(ped);\n"
		"foreach (f in [function() { ped.setData(\"self\", ped); }, function() { ped.position = Vec3(1, 1, 1); },\n"
		"    function() { getConsole().player = ped; }, function() { ped.name = \"x\"; }]) {\n"
		"  try { f(); print(\"sq true\"); } catch (e) { print(\"sq false \" + e); }\n"
		"}\n"
		"print(\"sq id \" + ped.id);\n");
	CJoinedServer server;
	// The scripts run once the client is there.
	ASSERT_TRUE(server.Start(dir, "")) << server.m_Process.GetStdout();
	for (const char* szResource : { "lua", "js", "sq" })
	{
		ASSERT_TRUE(server.m_Process.WriteInput(std::string("start ") + szResource + "\n"));
		ASSERT_TRUE(server.WaitFor(std::string("Resource ") + szResource + " started")) << server.m_Process.GetStdout();
	}
	tRunResult result = server.Quit();
	EXPECT_EQ(0, result.m_iExitCode) << result.m_strStdout << result.m_strStderr;
	for (const char* szLanguage : { "lua", "js", "sq" })
	{
		SCOPED_TRACE(szLanguage);
		std::string prefix = szLanguage;
		EXPECT_EQ(0u, CountOf(result.m_strStdout, prefix + " true")) << result.m_strStdout;
		EXPECT_EQ(3u, CountOf(result.m_strStdout, prefix + " false The element has been destroyed")) << result.m_strStdout;
		EXPECT_EQ(1u, CountOf(result.m_strStdout, prefix + " false The element for argument 1 has been destroyed"))
			<< result.m_strStdout;
		EXPECT_TRUE(Contains(result.m_strStdout, prefix + " id -1")) << result.m_strStdout;
	}
}
