/*
 * Builds and drives a server run, and takes the readings the benchmark needs of any process. Start
 * makes a temporary folder holding a copy of the program, one folder per resource with its
 * meta.xml and script, and a server.xml. It then forks the server with its standard input a pipe
 * and its output going to server.out, and polls that log until the ready line appears. Command
 * writes console lines into the pipe, and Stop ends the child. ReadReport parses the pass-report
 * lines logged after an offset, which the caller takes from LogSize before the stretch begins.
 */
#include "ServerRun.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "GameBot.h"

namespace LoadBench
{
	namespace
	{
		bool WriteFile(const std::string& path, const std::string& text)
		{
			std::ofstream file(path);
			file << text;
			return (bool)file;
		}

		// A file that cannot be opened reads as an empty string.
		std::string ReadFile(const std::string& path)
		{
			std::ifstream file(path);
			return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
		}
	}

	double ProcessCpuSeconds(pid_t pid)
	{
		std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
		// The name in field 2 is in parentheses and may hold spaces or ')', so the search starts
		// from the end; at + 2 skips ") ". In "42 (a b) S 1 ...", the first field read is "S",
		// which is field 3.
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
		// The stat fields are in clock ticks: 250 ticks at 100 ticks per second gives 2.5 s. An
		// unreadable stat gives 0.0.
		return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
	}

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
			// The local address is hex "IP:PORT", so its last four digits are the port:
			// "0100007F:1F90" gives 8080. Only the port is compared, so a socket on any address
			// matches.
			uint16_t port = (uint16_t)strtoul(address.substr(address.size() - 4).c_str(), nullptr, 16);
			if (std::find(ports.begin(), ports.end(), port) == ports.end())
				continue;
			// The drops are the last field.
			while (fields >> field)
			{
			}
			// The empty loop reads to the end, and the failed last read leaves field holding the
			// last token. Drops of every matching socket are summed.
			drops += strtoull(field.c_str(), nullptr, 10);
		}
		return drops;
	}

	uint16_t FreePort()
	{
		// Tries up to 200 random ports from 20000 to 59999. A port counts only if both a UDP and a
		// TCP bind on loopback succeed. Both sockets are closed at once, and 0 means no port was
		// found.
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

	bool CServerRun::Start(const tServerSetup& setup, uint16_t& usPort)
	{
		// mkdtemp replaces the X's in place, so szTemplate then holds the folder's path.
		char szTemplate[] = "/tmp/tavrin-load.XXXXXX";
		if (!mkdtemp(szTemplate))
			return false;
		m_strDir = szTemplate;
		usPort = FreePort();
		uint16_t usHttp = FreePort();
		std::string program = m_strDir + "/ZelvoServer";
		std::string copy = "cp '" + setup.m_strProgram + "' '" + program + "'";
		if (system(copy.c_str()) != 0)
			return false;
		mkdir((m_strDir + "/resources").c_str(), 0755);
		// The world's resource comes first, so it is listed first in server.xml; only resources
		// with m_bStart are listed at all.
		std::vector<tResourceSetup> resources(1);
		resources[0].m_strName = "load";
		resources[0].m_strScript = setup.m_strScript;
		resources[0].m_strLanguage = setup.m_strLanguage;
		resources[0].m_strScriptFile = setup.m_strScriptFile;
		resources.insert(resources.end(), setup.m_Resources.begin(), setup.m_Resources.end());
		std::string started;
		for (const tResourceSetup& resource : resources)
		{
			std::string folder = m_strDir + "/resources/" + resource.m_strName;
			mkdir(folder.c_str(), 0755);
			if (!WriteFile(folder + "/meta.xml", "<meta><script src=\"" + resource.m_strScriptFile + "\" type=\"server\" language=\"" +
					resource.m_strLanguage + "\"/></meta>") ||
				!WriteFile(folder + "/" + resource.m_strScriptFile, resource.m_strScript))
				return false;
			if (resource.m_bStart)
				started += "<resource src=\"" + resource.m_strName + "\"/>";
		}
		if (!WriteFile(m_strDir + "/server.xml", "<server><servername>Load</servername><game>gta:sa</game>"
				"<bindip>127.0.0.1</bindip><port>" + std::to_string(usPort) + "</port><httpport>" +
				std::to_string(usHttp) + "</httpport><maxplayers>127</maxplayers><logpath>.</logpath>" +
				setup.m_strExtraConfig + "<resources>" + started + "</resources></server>"))
			return false;
		m_strLog = m_strDir + "/server.out";
		int rgiInput[2];
		if (pipe(rgiInput) != 0)
			return false;
		m_Pid = fork();
		if (m_Pid < 0)
			return false;
		if (m_Pid == 0)
		{
			// The child runs in the folder, so logpath "." and the resources resolve there. _exit
			// leaves the parent's exit handlers unrun.
			if (chdir(m_strDir.c_str()) != 0)
				_exit(127);
			int out = open(m_strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(rgiInput[0], 0);
			close(rgiInput[0]);
			// Only fd 0 keeps the read end open in the child, and the parent closes its copy
			// below. When Stop closes m_iInput, the server's input therefore reaches end of file.
			close(rgiInput[1]);
			dup2(out, 1);
			dup2(out, 2);
			setenv("TAVRIN_PASS_REPORT", "1", 1);
			if (setup.m_bMultithreaded)
				execl(program.c_str(), program.c_str(), "-multithreaded", (char*)nullptr);
			else
				execl(program.c_str(), program.c_str(), (char*)nullptr);
			_exit(127);
		}
		close(rgiInput[0]);
		m_iInput = rgiInput[1];
		// Ready once the resource has made its world.
		if (WaitForLog("load world ready", 0, 120.0))
			return true;
		fprintf(stderr, "load: the server did not start; its output is in %s\n", m_strLog.c_str());
		return false;
	}

	// Rereads the whole log every 50 ms and gives false on timeout, on the stop flag, or once the
	// child has exited.
	bool CServerRun::WaitForLog(const std::string& text, size_t offset, double fSeconds) const
	{
		double deadline = TestSupport::SteadySeconds() + fSeconds;
		while (TestSupport::SteadySeconds() < deadline && !*m_pStop)
		{
			std::string log = ReadFile(m_strLog);
			if (offset < log.size() && log.find(text, offset) != std::string::npos)
				return true;
			int status;
			if (m_Pid <= 0 || waitpid(m_Pid, &status, WNOHANG) == m_Pid)
				return false;
			usleep(50000);
		}
		return false;
	}

	bool CServerRun::Command(const std::string& line)
	{
		std::string text = line + "\n";
		// A short or failed write counts as failure. Because main ignores SIGPIPE, writing after
		// the server has exited returns an error instead of ending the benchmark.
		return m_iInput >= 0 && write(m_iInput, text.data(), text.size()) == (ssize_t)text.size();
	}

	void CServerRun::Stop()
	{
		if (m_iInput >= 0)
		{
			close(m_iInput);
			m_iInput = -1;
		}
		if (m_Pid <= 0)
			return;
		kill(m_Pid, SIGINT);
		// Polls 300 times at 100 ms each, which gives the 30 s of grace; m_Pid set to -1 makes a
		// second Stop do nothing.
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

	tPassReport CServerRun::ReadReport(size_t offset) const
	{
		std::string text = ReadFile(m_strLog);
		std::istringstream lines(offset < text.size() ? text.substr(offset) : std::string());
		std::string line;
		tPassReport report;
		double fReplication = 0.0, fScript = 0.0, fFlush = 0.0;
		while (std::getline(lines, line))
		{
			size_t at = line.find("Passes: ");
			unsigned long passes;
			double seconds, cpu, share, mean, p99, script, flush, longest = 0.0;
			// At least 8 conversions are needed, so a line that ends before "longest pass" still
			// counts, with longest staying 0.
			if (at == std::string::npos || sscanf(line.c_str() + at, "Passes: %lu in %lf s, CPU %lf ms per pass (%lf%% of a "
					"core), replication step %lf ms mean, %lf ms p99, script step %lf ms mean, flush %lf ms mean, longest pass %lf ms",
					&passes, &seconds, &cpu, &share, &mean, &p99, &script, &flush, &longest) < 8)
				continue;
			report.m_fLongestPassMs = std::max(report.m_fLongestPassMs, longest);
			report.m_ulPasses += passes;
			report.m_fSeconds += seconds;
			// Means are weighted by passes: 100 passes at 0.2 ms and 300 at 0.4 ms give (20 + 120)
			// / 400 = 0.35 ms. The p99 and the longest pass take the maximum over the lines
			// instead.
			fReplication += mean * (double)passes;
			fScript += script * (double)passes;
			fFlush += flush * (double)passes;
			report.m_fReplicationP99Ms = std::max(report.m_fReplicationP99Ms, p99);
		}
		if (report.m_ulPasses)
		{
			report.m_fReplicationMs = fReplication / (double)report.m_ulPasses;
			report.m_fScriptMs = fScript / (double)report.m_ulPasses;
			report.m_fFlushMs = fFlush / (double)report.m_ulPasses;
		}
		return report;
	}

	size_t CServerRun::LogSize() const
	{
		return ReadFile(m_strLog).size();
	}
}
