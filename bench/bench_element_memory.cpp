// Memory per world element: a Lua resource creates 10,000 elements of one kind
// through the game API (gta.createVehicle, createPed, ...) in a server built as
// start-up builds it, then two replication passes run. Reported per element:
//   rss_B    growth of the process's resident memory,
//   malloc_B growth of the bytes held from the C allocator (the script heap,
//            which Lua takes from the same allocator, included),
//   cpp_B    malloc_B without the script heap: the server's own share,
//   lua_B    growth of collectgarbage("count") after a full collection.
// The script keeps every element in a table, as a game mode does, so lua_B is
// the script wrappers plus one table slot (16 bytes). Each kind runs in a child process of its own, so memory
// freed by an earlier kind cannot hide what a later one takes. The time shown
// is the script's creation loop.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "Engine/TavrinNative.h"
#include "Scripting/Resource.h"
#include "Scripting/ResourceMgr.h"
#include "BenchGameServer.h"

using namespace Tavrin3D;

namespace
{
	enum { ELEMENTS = 10000 };

	// One kind: the Lua expression that makes element number i at (x, y).
	struct tKind
	{
		const char* m_szName;
		const char* m_szCreate;
	};
	const tKind g_rgKinds[] = {
		{ "Vehicle", "gta.createVehicle(90, Vec3(x, y, 0))" },
		{ "Train", "gta.createVehicle(124, Vec3(x, y, 0))" },
		{ "Ped", "gta.createPed(7, Vec3(x, y, 0))" },
		{ "Player", "gta.createPlayer(7, Vec3(x, y, 0))" },
		{ "Object", "gta.createObject(1337, Vec3(x, y, 0))" },
		{ "Building", "gta.createBuilding(1337, Vec3(x, y, 0))" },
		{ "Blip", "gta.createBlip(3, Vec3(x, y, 0))" },
		{ "Pickup", "gta.createPickup(1240, Vec3(x, y, 0))" },
		{ "Marker", "gta.createSphere(Vec3(x, y, 0))" },
	};

	// What a child measured, sent to the parent whole.
	struct tResult
	{
		int32 m_iCreated;
		double m_dSeconds;
		double m_dRss, m_dMalloc, m_dLua;
	};

	double ResidentBytes()
	{
		long pages = 0, resident = 0;
		FILE* pFile = fopen("/proc/self/statm", "r");
		if (!pFile)
			return 0.0;
		if (fscanf(pFile, "%ld %ld", &pages, &resident) != 2)
			resident = 0;
		fclose(pFile);
		return (double)resident * (double)sysconf(_SC_PAGESIZE);
	}

	double MallocBytes()
	{
		struct mallinfo2 info = mallinfo2();
		return (double)info.uordblks + (double)info.hblkhd;
	}

	// The game server as start-up builds it, with one Lua resource under a
	// temporary resources folder. Lives and dies in the child.
	class CMemoryWorld
	{
	public:
		explicit CMemoryWorld(const std::filesystem::path& root)
		{
			BenchGame::tGameServer server;
			m_bReady = BenchGame::BuildGameServer(root / "resources", server, [this](CScripting* pScripting) {
				pScripting->m_Global.RegisterFunction("note", "f", NativeNote, this);
			});
			m_pContext = server.m_pContext;
			m_pServer = server.m_pServer;
			m_pManager = server.m_pManager;
		}

		bool IsReady() const { return m_bReady; }

		CResource* Start(const char* szName)
		{
			CResourceMgr* pResourceMgr = m_pServer->GetResourceMgr();
			pResourceMgr->RefreshResources(false);
			CResource* pResource = pResourceMgr->FindResourceByName(szName);
			return pResource && pResource->Start() ? pResource : nullptr;
		}

		bool Run(CResource* pResource, const std::string& code)
		{
			CResource::CScriptScope scope(pResource);
			std::string copy = code;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			return pResource->GetLuaEnvironment()->DoFile(pStream, "bench.lua");
		}

		void Replicate() { m_pServer->ReplicateWorld(); }
		size_t GetElementCount() const { return m_pManager->GetObjectCount(); }

		// What the script passed to note(...), in order.
		std::vector<double> m_Notes;

	private:
		static bool NativeNote(CNativeState* pState, int, void* pUser)
		{
			double d = 0.0;
			if (!pState->CheckNumber(0, d))
				return false;
			static_cast<CMemoryWorld*>(pUser)->m_Notes.push_back(d);
			return true;
		}

		Context* m_pContext;
		CGTAServer* m_pServer;
		CGTAServerManager* m_pManager;
		bool m_bReady = false;
	};

	const char* const HEAP_NOTE = "collectgarbage('collect') collectgarbage('collect') note(collectgarbage('count') * 1024)\n";

	// Creates the elements and measures; runs in the child.
	bool Measure(const tKind& kind, const std::filesystem::path& root, tResult& result)
	{
		CMemoryWorld world(root);
		CResource* pResource = world.IsReady() ? world.Start("memory") : nullptr;
		if (!pResource)
			return false;
		// The elements are spread over a 6000 x 6000 map, 100 to a row.
		std::string create = "elements = {}\n"
			"for i = 0, " + std::to_string(ELEMENTS - 1) + " do\n"
			"  local x, y = (i % 100) * 60 - 3000, (i // 100) * 60 - 3000\n"
			"  elements[#elements + 1] = " + kind.m_szCreate + "\n"
			"end\n";
		size_t before = world.GetElementCount();
		if (!world.Run(pResource, HEAP_NOTE))
			return false;
		double dRss = ResidentBytes(), dMalloc = MallocBytes();
		auto start = std::chrono::steady_clock::now();
		if (!world.Run(pResource, create))
			return false;
		result.m_dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		// The streaming index the main loop builds is part of the cost.
		world.Replicate();
		world.Replicate();
		if (!world.Run(pResource, HEAP_NOTE) || world.m_Notes.size() != 2)
			return false;
		result.m_iCreated = (int32)(world.GetElementCount() - before);
		result.m_dRss = ResidentBytes() - dRss;
		result.m_dMalloc = MallocBytes() - dMalloc;
		result.m_dLua = world.m_Notes[1] - world.m_Notes[0];
		return true;
	}

	void ElementMemory(benchmark::State& state)
	{
		const tKind& kind = g_rgKinds[state.range(0)];
		state.SetLabel(kind.m_szName);
		std::filesystem::path root = std::filesystem::temp_directory_path() /
			("tavrin_element_memory_" + std::to_string(getpid()) + "_" + kind.m_szName);
		std::filesystem::remove_all(root);
		std::filesystem::create_directories(root / "resources" / "memory");
		std::ofstream(root / "resources" / "memory" / "meta.xml")
			<< "<meta><script src=\"main.lua\" type=\"server\" language=\"lua\"/></meta>";
		std::ofstream(root / "resources" / "memory" / "main.lua") << "-- elements are made by the benchmark\n";

		for (auto _ : state)
		{
			int rgiPipe[2];
			if (pipe(rgiPipe) != 0)
			{
				state.SkipWithError("no pipe");
				break;
			}
			pid_t pid = fork();
			if (pid == 0)
			{
				close(rgiPipe[0]);
				// The server logs to standard output.
				int iNull = open("/dev/null", O_WRONLY);
				if (iNull >= 0)
					dup2(iNull, STDOUT_FILENO);
				tResult result = {};
				bool bOk = Measure(kind, root, result);
				if (bOk && write(rgiPipe[1], &result, sizeof(result)) != (ssize_t)sizeof(result))
					bOk = false;
				_exit(bOk ? 0 : 1);
			}
			close(rgiPipe[1]);
			tResult result = {};
			bool bRead = pid > 0 && read(rgiPipe[0], &result, sizeof(result)) == (ssize_t)sizeof(result);
			close(rgiPipe[0]);
			int iStatus = 0;
			if (pid > 0)
				waitpid(pid, &iStatus, 0);
			if (!bRead || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0 || result.m_iCreated != ELEMENTS)
			{
				state.SkipWithError("the script did not create every element");
				break;
			}
			state.SetIterationTime(result.m_dSeconds);
			double n = (double)result.m_iCreated;
			state.counters["rss_B"] = result.m_dRss / n;
			state.counters["malloc_B"] = result.m_dMalloc / n;
			state.counters["cpp_B"] = (result.m_dMalloc - result.m_dLua) / n;
			state.counters["lua_B"] = result.m_dLua / n;
		}
		std::filesystem::remove_all(root);
	}
}

BENCHMARK(ElementMemory)->DenseRange(0, (int)(sizeof(g_rgKinds) / sizeof(g_rgKinds[0])) - 1)
	->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
