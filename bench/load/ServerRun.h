#pragma once
// The real server as the load benchmark runs it: a copy of the program in a
// fresh folder under /tmp with a server.xml, one resource holding the world's
// script, its pass report on (TAVRIN_PASS_REPORT=1) and its standard input a
// pipe, so the benchmark can type console commands. Also the readings the
// benchmark takes of any process: CPU, socket drops, free ports.
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

namespace LoadBench
{
	// What the pass-report lines of a stretch of time give.
	struct tPassReport
	{
		unsigned long m_ulPasses = 0;
		double m_fSeconds = 0.0;
		// Means over the passes, in milliseconds.
		double m_fReplicationMs = 0.0, m_fScriptMs = 0.0, m_fFlushMs = 0.0;
		double m_fReplicationP99Ms = 0.0;
		// The longest pass of the stretch.
		double m_fLongestPassMs = 0.0;

		double PassesPerSecond() const { return m_fSeconds > 0.0 ? (double)m_ulPasses / m_fSeconds : 0.0; }
	};

	// A resource beside the world's, in a folder of its own.
	struct tResourceSetup
	{
		std::string m_strName;
		std::string m_strScript;
		std::string m_strLanguage = "lua";
		std::string m_strScriptFile = "server.lua";
		// Started with the server (after the world's), or left for a console command.
		bool m_bStart = true;
	};

	struct tServerSetup
	{
		std::string m_strProgram;
		std::string m_strScript;
		std::string m_strLanguage = "lua";        // as meta.xml names it
		std::string m_strScriptFile = "server.lua";
		// More children of <server> (stream distances).
		std::string m_strExtraConfig;
		bool m_bMultithreaded = false;
		std::vector<tResourceSetup> m_Resources;
	};

	class CServerRun
	{
	public:
		explicit CServerRun(volatile sig_atomic_t* pStop) : m_pStop(pStop) {}
		~CServerRun() { Stop(); }
		CServerRun(const CServerRun&) = delete;
		CServerRun& operator=(const CServerRun&) = delete;

		// Starts the server and waits (up to two minutes) until its script
		// logged "load world ready"; the game port into usPort.
		bool Start(const tServerSetup& setup, uint16_t& usPort);
		// Ends it (SIGINT, then SIGKILL after 30 s).
		void Stop();
		// Types a console command line.
		bool Command(const std::string& line);
		// Waits until the log has the text after `offset` (up to fSeconds).
		bool WaitForLog(const std::string& text, size_t offset, double fSeconds) const;

		// The pass-report lines the server logged since the log had `offset` bytes.
		tPassReport ReadReport(size_t offset) const;
		size_t LogSize() const;
		pid_t GetPid() const { return m_Pid; }
		const std::string& GetDir() const { return m_strDir; }

	private:
		volatile sig_atomic_t* m_pStop;
		std::string m_strDir, m_strLog;
		pid_t m_Pid = -1;
		int m_iInput = -1;
	};

	// CPU seconds a process has used (user and system, every thread).
	double ProcessCpuSeconds(pid_t pid);
	// Datagrams the kernel dropped for the UDP sockets bound to the ports (on
	// any address): their receive buffers were full, their owners did not
	// read in time.
	unsigned long long SocketDrops(const std::vector<uint16_t>& ports);
	// A UDP and TCP port on 127.0.0.1 that nothing is bound to now.
	uint16_t FreePort();
}
