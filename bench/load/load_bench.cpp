// The load benchmark: the real server beside a bare libenet relay, each driven
// in turn by the same N bots that join as San Andreas clients and send their
// player's sync every 30 ms while walking within streaming range of each
// other; the server also runs a resource that makes M vehicles around them.
//
//   tavrin_load --server PATH [--clients N] [--elements M] [--duration SECONDS]
//               [--warmup SECONDS] [--loss PERCENT] [--threads T] [--only server|relay]
//               [--multithreaded] [--keep]
//
// The server runs in a fresh folder under /tmp (kept with --keep) with its
// pass report on (TAVRIN_PASS_REPORT), which gives its passes and replication
// step; CPU comes from /proc for both. The bots run on T threads (default 4).
// --multithreaded starts the server with its network thread. --loss drops that share of what
// reaches each bot (server or relay to clients). With --clients 0 only the
// server runs, idle, for the duration. The table compares both side by side.
#include <algorithm>
#include <chrono>
#include <functional>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "GameBot.h"
#include "LoadClients.h"
#include "Relay.h"

using namespace LoadBench;

namespace
{
	volatile sig_atomic_t g_bStop = 0;

	void OnStopSignal(int)
	{
		g_bStop = 1;
	}


	// CPU seconds a process has used (user and system, every thread).
	double ProcessCpuSeconds(pid_t pid)
	{
		std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
		std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
		size_t at = text.rfind(')');
		if (at == std::string::npos)
			return 0.0;
		std::istringstream fields(text.substr(at + 2));
		std::string field;
		unsigned long long utime = 0, stime = 0;
		// After the name: state is field 3, utime 14 and stime 15.
		for (int i = 3; i <= 15 && fields >> field; i++)
		{
			if (i == 14)
				utime = strtoull(field.c_str(), nullptr, 10);
			else if (i == 15)
				stime = strtoull(field.c_str(), nullptr, 10);
		}
		return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
	}

	// Datagrams the kernel dropped for the UDP sockets bound to the ports (on
	// any address): their receive buffers were full, their owners did not
	// read in time.
	unsigned long long SocketDrops(const std::vector<uint16_t>& ports)
	{
		std::ifstream file("/proc/net/udp");
		std::string line;
		unsigned long long drops = 0;
		while (std::getline(file, line))
		{
			std::istringstream fields(line);
			std::string slot, address, field;
			if (!(fields >> slot >> address) || address.size() < 5)
				continue;
			uint16_t port = (uint16_t)strtoul(address.substr(address.size() - 4).c_str(), nullptr, 16);
			if (std::find(ports.begin(), ports.end(), port) == ports.end())
				continue;
			// The drops are the last field.
			while (fields >> field)
			{
			}
			drops += strtoull(field.c_str(), nullptr, 10);
		}
		return drops;
	}

	// A UDP and TCP port on 127.0.0.1 that nothing is bound to now.
	uint16_t FreePort()
	{
		for (int attempt = 0; attempt < 200; attempt++)
		{
			uint16_t port = (uint16_t)(20000 + (rand() % 40000));
			bool bFree = true;
			for (int type : { SOCK_DGRAM, SOCK_STREAM })
			{
				int fd = socket(AF_INET, type, 0);
				sockaddr_in address = {};
				address.sin_family = AF_INET;
				address.sin_port = htons(port);
				address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
				bFree = bFree && fd >= 0 && bind(fd, (sockaddr*)&address, sizeof(address)) == 0;
				if (fd >= 0)
					close(fd);
			}
			if (bFree)
				return port;
		}
		return 0;
	}

	bool WriteFile(const std::string& path, const std::string& text)
	{
		std::ofstream file(path);
		file << text;
		return (bool)file;
	}

	std::string ReadFile(const std::string& path)
	{
		std::ifstream file(path);
		return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	}

	// Vehicles on a square grid 10 units apart centred on the spawn point, so
	// that a few hundred stand within the stream-in distance of each player.
	std::string WorldScript(int iElements)
	{
		return "local count = " + std::to_string(iElements) + "\n"
			"local side = math.ceil(math.sqrt(count))\n"
			"for i = 0, count - 1 do\n"
			"  local x = (i % side - side / 2) * 10\n"
			"  local y = (i // side - side / 2) * 10\n"
			"  gta.createVehicle(411, Vec3(x + 5, y + 5, 0))\n"
			"end\n"
			"addEventHandler(\"OnPlayerJoined\", function(event, client)\n"
			"  spawnPlayer(client, Vec3(0, 0, 3))\n"
			"end)\n"
			"print(\"load world ready\")\n";
	}

	class CServerRun
	{
	public:
		~CServerRun() { Stop(); }

		bool Start(const std::string& strServer, int iElements, bool bMultithreaded, uint16_t& usPort)
		{
			char szTemplate[] = "/tmp/tavrin-load.XXXXXX";
			if (!mkdtemp(szTemplate))
				return false;
			m_strDir = szTemplate;
			usPort = FreePort();
			uint16_t usHttp = FreePort();
			std::string program = m_strDir + "/ZelvoServer";
			std::string copy = "cp '" + strServer + "' '" + program + "'";
			if (system(copy.c_str()) != 0)
				return false;
			mkdir((m_strDir + "/resources").c_str(), 0755);
			mkdir((m_strDir + "/resources/load").c_str(), 0755);
			if (!WriteFile(m_strDir + "/server.xml", "<server><servername>Load</servername><game>gta:sa</game>"
					"<bindip>127.0.0.1</bindip><port>" + std::to_string(usPort) + "</port><httpport>" +
					std::to_string(usHttp) + "</httpport><maxplayers>127</maxplayers><logpath>.</logpath>"
					"<resources><resource src=\"load\"/></resources></server>") ||
				!WriteFile(m_strDir + "/resources/load/meta.xml",
					"<meta><script src=\"server.lua\" type=\"server\" language=\"lua\"/></meta>") ||
				!WriteFile(m_strDir + "/resources/load/server.lua", WorldScript(iElements)))
				return false;
			m_strLog = m_strDir + "/server.out";
			m_Pid = fork();
			if (m_Pid < 0)
				return false;
			if (m_Pid == 0)
			{
				if (chdir(m_strDir.c_str()) != 0)
					_exit(127);
				int out = open(m_strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				int in = open("/dev/null", O_RDONLY);
				dup2(in, 0);
				dup2(out, 1);
				dup2(out, 2);
				setenv("TAVRIN_PASS_REPORT", "1", 1);
				if (bMultithreaded)
					execl(program.c_str(), program.c_str(), "-noinput", "-multithreaded", (char*)nullptr);
				else
					execl(program.c_str(), program.c_str(), "-noinput", (char*)nullptr);
				_exit(127);
			}
			// Ready once the resource has made its world.
			double deadline = TestSupport::SteadySeconds() + 120.0;
			while (TestSupport::SteadySeconds() < deadline && !g_bStop)
			{
				if (ReadFile(m_strLog).find("load world ready") != std::string::npos)
					return true;
				int status;
				if (waitpid(m_Pid, &status, WNOHANG) == m_Pid)
				{
					m_Pid = -1;
					break;
				}
				usleep(50000);
			}
			fprintf(stderr, "load: the server did not start; its output is in %s\n", m_strLog.c_str());
			return false;
		}

		void Stop()
		{
			if (m_Pid <= 0)
				return;
			kill(m_Pid, SIGINT);
			for (int i = 0; i < 300; i++)
			{
				int status;
				if (waitpid(m_Pid, &status, WNOHANG) == m_Pid)
				{
					m_Pid = -1;
					return;
				}
				usleep(100000);
			}
			kill(m_Pid, SIGKILL);
			waitpid(m_Pid, nullptr, 0);
			m_Pid = -1;
		}

		// The pass-report lines the server logged since the log had `offset` bytes.
		void ReadReport(size_t offset, unsigned long& ulPasses, double& fSeconds, double& fMeanMs, double& fP99Ms) const
		{
			std::string text = ReadFile(m_strLog);
			std::istringstream lines(offset < text.size() ? text.substr(offset) : std::string());
			std::string line;
			double fWeighted = 0.0;
			ulPasses = 0;
			fSeconds = 0.0;
			fP99Ms = 0.0;
			while (std::getline(lines, line))
			{
				size_t at = line.find("Passes: ");
				unsigned long passes;
				double seconds, cpu, share, mean, p99;
				if (at == std::string::npos || sscanf(line.c_str() + at, "Passes: %lu in %lf s, CPU %lf ms per pass (%lf%% of a "
						"core), replication step %lf ms mean, %lf ms p99", &passes, &seconds, &cpu, &share, &mean, &p99) != 6)
					continue;
				ulPasses += passes;
				fSeconds += seconds;
				fWeighted += mean * (double)passes;
				fP99Ms = std::max(fP99Ms, p99);
			}
			fMeanMs = ulPasses ? fWeighted / (double)ulPasses : 0.0;
		}

		size_t LogSize() const { return ReadFile(m_strLog).size(); }
		pid_t GetPid() const { return m_Pid; }
		const std::string& GetDir() const { return m_strDir; }

	private:
		std::string m_strDir, m_strLog;
		pid_t m_Pid = -1;
	};

	struct tSide
	{
		bool m_bRan = false;
		tLoadFigures m_Figures;
		double m_fCpuSeconds = 0.0;
		// What the server's pass report gave over its intervals in the measured time.
		unsigned long m_ulPasses = 0;
		double m_fReportSeconds = 0.0;
		double m_fStepMeanMs = 0.0, m_fStepP99Ms = 0.0;
		unsigned long long m_ullSocketDrops = 0, m_ullBotSocketDrops = 0;
	};

	double Percentile(std::vector<double>& values, double fraction)
	{
		if (values.empty())
			return 0.0;
		size_t rank = std::min(values.size() - 1, (size_t)(fraction * (double)values.size()));
		std::nth_element(values.begin(), values.begin() + (ptrdiff_t)rank, values.end());
		return values[rank];
	}

	void PrintRow(const char* szName, const std::string& server, const std::string& relay)
	{
		printf("%-34s %16s %16s\n", szName, server.c_str(), relay.c_str());
	}

	std::string Format(const char* szFormat, double value)
	{
		char text[64];
		snprintf(text, sizeof(text), szFormat, value);
		return text;
	}

	void PrintTable(tSide& server, tSide& relay)
	{
		auto cell = [](tSide& side, const std::function<std::string(tSide&)>& fn) { return side.m_bRan ? fn(side) : std::string("-"); };
		auto row = [&](const char* szName, const std::function<std::string(tSide&)>& fn) { PrintRow(szName, cell(server, fn), cell(relay, fn)); };
		PrintRow("", "server", "relay");
		row("clients joined / dropped", [](tSide& s) { return std::to_string(s.m_Figures.m_iJoined) + " / " + std::to_string(s.m_Figures.m_iDropped); });
		row("datagrams its socket dropped", [](tSide& s) { return std::to_string(s.m_ullSocketDrops); });
		// Above 0 the bots fell behind, and the figures measure them too.
		row("datagrams the bots' sockets dropped", [](tSide& s) { return std::to_string(s.m_ullBotSocketDrops); });
		row("CPU % of a core", [](tSide& s) { return Format("%.1f", 100.0 * s.m_fCpuSeconds / s.m_Figures.m_fSeconds); });
		// The report's intervals need not line up with the measured time: passes
		// per second come from the report, CPU per second from /proc.
		double passesPerSecond = server.m_fReportSeconds > 0.0 ? (double)server.m_ulPasses / server.m_fReportSeconds : 0.0;
		PrintRow("passes per second", server.m_bRan ? Format("%.0f", passesPerSecond) : "-", "-");
		PrintRow("CPU per pass ms", server.m_bRan && passesPerSecond > 0.0 ?
			Format("%.3f", 1000.0 * server.m_fCpuSeconds / server.m_Figures.m_fSeconds / passesPerSecond) : "-", "-");
		PrintRow("replication step ms mean / p99", server.m_bRan ? Format("%.3f", server.m_fStepMeanMs) + " / " + Format("%.3f", server.m_fStepP99Ms) : "-", "-");
		row("sync sent per second", [](tSide& s) { return Format("%.0f", (double)s.m_Figures.m_ulSent / s.m_Figures.m_fSeconds); });
		row("sync entries received per second", [](tSide& s) { return Format("%.0f", (double)s.m_Figures.m_ulEntries / s.m_Figures.m_fSeconds); });
		row("sync packets received per second", [](tSide& s) { return Format("%.0f", (double)s.m_Figures.m_ulPackets / s.m_Figures.m_fSeconds); });
		row("sync packet bytes mean / max", [](tSide& s) {
			return Format("%.0f", s.m_Figures.m_ulPackets ? (double)s.m_Figures.m_ullBytes / (double)s.m_Figures.m_ulPackets : 0.0) +
				" / " + std::to_string(s.m_Figures.m_MaxPacket);
		});
		row("sync packets arrived reliable %", [](tSide& s) {
			return Format("%.1f", s.m_Figures.m_ulPackets ? 100.0 * (double)s.m_Figures.m_ulReliable / (double)s.m_Figures.m_ulPackets : 0.0);
		});
		for (double fraction : { 0.5, 0.9, 0.99, 1.0 })
		{
			std::string name = fraction < 1.0 ? "latency ms p" + std::to_string((int)std::lround(fraction * 100)) : "latency ms max";
			row(name.c_str(), [fraction](tSide& s) { return Format("%.1f", Percentile(s.m_Figures.m_LatencyMs, fraction)); });
		}
	}

	int Usage(const char* szProgram)
	{
		fprintf(stderr, "usage: %s --server PATH [--clients N] [--elements M] [--duration SECONDS] [--warmup SECONDS]"
			" [--loss PERCENT] [--threads T] [--only server|relay] [--multithreaded] [--keep]\n", szProgram);
		return 2;
	}
}

int main(int argc, char** argv)
{
	std::string strServer, strOnly;
	tLoadOptions options;
	int iElements = 10000;
	bool bKeep = false, bMultithreaded = false;
	for (int i = 1; i < argc; i++)
	{
		std::string option = argv[i];
		if (option == "--keep" || option == "--multithreaded")
		{
			(option == "--keep" ? bKeep : bMultithreaded) = true;
			continue;
		}
		if (i + 1 >= argc)
			return Usage(argv[0]);
		const char* szValue = argv[++i];
		char* pEnd = nullptr;
		double value = strtod(szValue, &pEnd);
		bool bNumber = pEnd != szValue && !*pEnd && std::isfinite(value) && value >= 0.0;
		if (option == "--server")
			strServer = szValue;
		else if (option == "--only" && (strcmp(szValue, "server") == 0 || strcmp(szValue, "relay") == 0))
			strOnly = szValue;
		else if (option == "--clients" && bNumber && value <= 127)
			options.m_iClients = (int)value;
		else if (option == "--elements" && bNumber && value <= 60000)
			iElements = (int)value;
		else if (option == "--duration" && bNumber && value > 0)
			options.m_fSeconds = value;
		else if (option == "--warmup" && bNumber)
			options.m_fWarmupSeconds = value;
		else if (option == "--threads" && bNumber && value >= 1 && value <= 64)
			options.m_iThreads = (int)value;
		else if (option == "--loss" && bNumber && value < 100)
			options.m_fLoss = value / 100.0;
		else
			return Usage(argv[0]);
	}
	if (strServer.empty() && strOnly != "relay")
		return Usage(argv[0]);
	signal(SIGINT, OnStopSignal);
	signal(SIGTERM, OnStopSignal);
	signal(SIGPIPE, SIG_IGN);
	srand((unsigned)getpid());

	printf("load: %d clients, %d elements, %.0f s measured after %.0f s, %.0f%% loss to clients\n", options.m_iClients,
		iElements, options.m_fSeconds, options.m_fWarmupSeconds, options.m_fLoss * 100.0);
	fflush(stdout);

	tSide server, relay;
	if (strOnly != "relay")
	{
		CServerRun run;
		if (!run.Start(strServer, iElements, bMultithreaded, options.m_usPort))
			return 1;
		size_t offset = 0;
		double cpuStart = 0.0;
		unsigned long long dropsStart = 0, botDropsStart = 0;
		auto fnStart = [&] {
			offset = run.LogSize();
			cpuStart = ProcessCpuSeconds(run.GetPid());
			dropsStart = SocketDrops({ options.m_usPort });
			botDropsStart = SocketDrops(server.m_Figures.m_Ports);
		};
		auto fnEnd = [&] {
			server.m_fCpuSeconds = ProcessCpuSeconds(run.GetPid()) - cpuStart;
			server.m_ullSocketDrops = SocketDrops({ options.m_usPort }) - dropsStart;
			server.m_ullBotSocketDrops = SocketDrops(server.m_Figures.m_Ports) - botDropsStart;
			// The report line of the last interval is written within a second.
			usleep(1100000);
			run.ReadReport(offset, server.m_ulPasses, server.m_fReportSeconds, server.m_fStepMeanMs, server.m_fStepP99Ms);
		};
		bool bRan;
		if (options.m_iClients == 0)
		{
			// Idle: no bot, the server alone for the duration.
			usleep((useconds_t)(options.m_fWarmupSeconds * 1e6));
			fnStart();
			double start = TestSupport::SteadySeconds();
			usleep((useconds_t)(options.m_fSeconds * 1e6));
			server.m_Figures.m_fSeconds = TestSupport::SteadySeconds() - start;
			fnEnd();
			bRan = true;
		}
		else
			bRan = RunLoadClients(options, server.m_Figures, fnStart, fnEnd);
		server.m_bRan = bRan;
		run.Stop();
		if (!bKeep)
			system(("rm -rf '" + run.GetDir() + "'").c_str());
		else
			printf("load: the server's folder is %s\n", run.GetDir().c_str());
		if (!bRan)
			return 1;
	}
	if (strOnly != "server" && options.m_iClients > 0 && !g_bStop)
	{
		options.m_usPort = FreePort();
		pid_t pid = fork();
		if (pid == 0)
			_exit(RunRelay(options.m_usPort, &g_bStop));
		usleep(200000);
		double cpuStart = 0.0;
		unsigned long long dropsStart = 0, botDropsStart = 0;
		relay.m_bRan = RunLoadClients(options, relay.m_Figures,
			[&] {
				cpuStart = ProcessCpuSeconds(pid);
				dropsStart = SocketDrops({ options.m_usPort });
				botDropsStart = SocketDrops(relay.m_Figures.m_Ports);
			},
			[&] {
				relay.m_fCpuSeconds = ProcessCpuSeconds(pid) - cpuStart;
				relay.m_ullSocketDrops = SocketDrops({ options.m_usPort }) - dropsStart;
				relay.m_ullBotSocketDrops = SocketDrops(relay.m_Figures.m_Ports) - botDropsStart;
			});
		kill(pid, SIGTERM);
		waitpid(pid, nullptr, 0);
	}
	PrintTable(server, relay);
	return 0;
}
