/*
 * Runs programs under test and collects what they leave behind. CTempDir owns a throwaway folder
 * that is deleted with everything in it. CChildProcess forks a program with piped stdout and
 * stderr. Pump reads those pipes into m_Result, and WaitForOutput, Drain and Wait call Pump in
 * slices of at most 50 ms until a deadline. Wait also reaps the child and records timeouts and
 * sanitizer reports as test failures. PickFreePort avoids clashes between test processes through a
 * lease file shared under an exclusive lock, plus trial binds. StartServerIn chains CopyProgram,
 * ServerPortArgs, Start and WaitForOutput.
 */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "TestSupport.h"
#include "Waits.h"

namespace fs = std::filesystem;

namespace TestSupport
{
	namespace
	{
		using Clock = std::chrono::steady_clock;

		// Clamped at zero so the value can go straight to poll. A result of 0 means both "do not
		// wait" and "deadline reached", which is how callers detect expiry.
		int RemainingMs(Clock::time_point deadline)
		{
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
			return left > 0 ? (int)left : 0;
		}

		Clock::time_point DeadlineAfter(double seconds)
		{
			// Fractions below a millisecond are truncated: 0.0015 s gives 1 ms.
			return Clock::now() + std::chrono::milliseconds((long long)(seconds * 1000.0));
		}

		// Resetting to -1 makes a second call harmless, and lets other code treat "fd >= 0" as
		// "still open".
		void CloseFd(int& fd)
		{
			if (fd >= 0)
				close(fd);
			fd = -1;
		}

		// Ports below the kernel's range for sockets bound to port 0 (32768 up),
		// so no client socket of a test is ever given one of them.
		const uint16_t FIRST_TEST_PORT = 20000;
		// Ports 20000 to 31999. That range contains 22000 and 23000, so PickFreePort must still
		// skip those.
		const uint16_t TEST_PORT_COUNT = 12000;
		// The server's default ports (game and HTTP 22000, remote console
		// 23000): a configuration that sets one port leaves the others at their
		// defaults, so a port handed out must never be one of them.
		bool IsServerDefaultPort(uint16_t port) { return port == 22000 || port == 23000; }
		// How long a port handed out stays reserved for the test that got it.
		const int64_t PORT_LEASE_SECONDS = 120;

		// Ports handed out lately by any test process of this machine, kept in a
		// file under the temp folder and read and rewritten under an exclusive
		// lock, so that tests starting at once never get the same port.
		class CPortLeases
		{
		public:
			// Takes the exclusive lock here and keeps it until the destructor. Every caller
			// therefore reads, checks and records as one step. If the open or the lock fails,
			// m_iFile stays -1, no leases are known, and the destructor writes nothing. Parsing
			// stops at the first text that is not a "port since" pair.
			CPortLeases()
			{
				const char* szBase = getenv("TMPDIR");
				std::string strPath = std::string(szBase && *szBase ? szBase : "/tmp") + "/tavrin-test-ports";
				m_iFile = open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
				if (m_iFile >= 0 && flock(m_iFile, LOCK_EX) != 0)
				{
					close(m_iFile);
					m_iFile = -1;
				}
				if (m_iFile < 0)
					return;
				std::string text;
				char buffer[4096];
				ssize_t count;
				while ((count = read(m_iFile, buffer, sizeof(buffer))) > 0)
					text.append(buffer, (size_t)count);
				std::istringstream lines(text);
				uint32_t port;
				int64_t since;
				int64_t now = Now();
				while (lines >> port >> since)
				{
					// A lease stamped at 1000 is kept when now is 1119 and dropped when now is
					// 1120.
					if (now - since < PORT_LEASE_SECONDS)
						m_Leases.push_back({(uint16_t)port, since});
				}
			}
			// Rewrites the file with the unexpired leases read in plus those added by Lease.
			// Truncating first keeps a shorter list from leaving an old tail behind. A failed
			// write is ignored, so those leases are simply lost.
			~CPortLeases()
			{
				if (m_iFile < 0)
					return;
				std::string text;
				for (const auto& lease : m_Leases)
					text += std::to_string(lease.first) + " " + std::to_string(lease.second) + "\n";
				if (ftruncate(m_iFile, 0) == 0 && lseek(m_iFile, 0, SEEK_SET) == 0)
				{
					ssize_t written = write(m_iFile, text.data(), text.size());
					(void)written;
				}
				flock(m_iFile, LOCK_UN);
				close(m_iFile);
			}
			bool IsLeased(uint16_t port) const
			{
				for (const auto& lease : m_Leases)
					if (lease.first == port)
						return true;
				return false;
			}
			// Stamped in seconds since the epoch, the same scale the constructor compares against
			// when another process reads the file.
			void Lease(uint16_t port) { m_Leases.push_back({port, Now()}); }

		private:
			static int64_t Now()
			{
				return std::chrono::duration_cast<std::chrono::seconds>(
					std::chrono::system_clock::now().time_since_epoch()).count();
			}

			int m_iFile = -1;
			std::vector<std::pair<uint16_t, int64_t>> m_Leases;
		};

		// True when a socket of the type could bind the port; the socket is closed right away.
		// When pChosen is given, the bound port is read back, which matters for port 0, where the
		// kernel picks one.
		bool BindFree(int type, uint16_t port, uint16_t* pChosen)
		{
			int fd = socket(AF_INET, type, 0);
			if (fd < 0)
				return false;
			// Every address, as the server binds: a port some socket holds on
			// another loopback address (a test client's 127.0.0.2) is not free.
			sockaddr_in address = {};
			address.sin_family = AF_INET;
			address.sin_addr.s_addr = htonl(INADDR_ANY);
			address.sin_port = htons(port);
			bool bOk = bind(fd, (sockaddr*)&address, sizeof(address)) == 0;
			if (bOk && pChosen)
			{
				socklen_t length = sizeof(address);
				bOk = getsockname(fd, (sockaddr*)&address, &length) == 0;
				*pChosen = ntohs(address.sin_port);
			}
			close(fd);
			return bOk;
		}
	}

	// CTempDir

	CTempDir::CTempDir()
	{
		const char* szBase = getenv("TMPDIR");
		std::string strTemplate = std::string(szBase && *szBase ? szBase : "/tmp") + "/tavrin-test-XXXXXX";
		std::vector<char> name(strTemplate.begin(), strTemplate.end());
		name.push_back('\0');
		// mkdtemp rewrites the XXXXXX in place, hence the writable, NUL-terminated copy of the
		// template. On failure m_strPath stays empty and only a test failure is recorded.
		if (mkdtemp(name.data()))
			m_strPath = name.data();
		else
			ADD_FAILURE() << "cannot create a temporary folder: " << strerror(errno);
	}

	// Removes the whole tree and ignores errors. An empty path is skipped, so a failed constructor
	// never removes anything.
	CTempDir::~CTempDir()
	{
		if (!m_strPath.empty())
		{
			std::error_code error;
			fs::remove_all(m_strPath, error);
		}
	}

	std::string CTempDir::File(const std::string& name) const
	{
		// The name may contain subfolders, such as "resources/x/meta.xml".
		return m_strPath + "/" + name;
	}

	bool CTempDir::WriteFile(const std::string& name, const std::string& content) const
	{
		fs::path path = File(name);
		std::error_code error;
		// Missing parent folders are created first so nested names work. The folder creation error
		// is ignored, and then the open fails and good() reports false.
		fs::create_directories(path.parent_path(), error);
		std::ofstream file(path, std::ios::binary | std::ios::trunc);
		file.write(content.data(), (std::streamsize)content.size());
		return file.good();
	}

	bool CTempDir::ReadFile(const std::string& name, std::string& content) const
	{
		// False only when the file cannot be opened; otherwise content gets every byte.
		std::ifstream file(File(name), std::ios::binary);
		if (!file)
			return false;
		std::ostringstream text;
		text << file.rdbuf();
		content = text.str();
		return true;
	}

	bool CTempDir::Exists(const std::string& name) const
	{
		std::error_code error;
		return fs::exists(File(name), error);
	}

	std::string CTempDir::CopyProgram(const std::string& source) const
	{
		// The copy keeps the program's file name, so a check on the base name, such as
		// WithThreadingChoice's, still matches.
		fs::path target = fs::path(m_strPath) / fs::path(source).filename();
		std::error_code error;
		if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, error))
		{
			ADD_FAILURE() << "cannot copy " << source << ": " << error.message();
			return std::string();
		}
		// Owner read, write and execute are added so the copy can be run even when the source's
		// mode was narrower.
		fs::permissions(target, fs::perms::owner_all, fs::perm_options::add, error);
		return target.string();
	}

	// CChildProcess

	CChildProcess::CChildProcess()
		: m_Pid(-1), m_iStdin(-1), m_iStdout(-1), m_iStderr(-1), m_bExited(false)
	{
	}

	// A child still running is killed and then reaped with a blocking wait, so no zombie outlives
	// the object.
	CChildProcess::~CChildProcess()
	{
		if (m_Pid > 0 && !m_bExited)
		{
			kill(m_Pid, SIGKILL);
			Reap(true);
		}
		CloseAll();
	}

	void CChildProcess::CloseAll()
	{
		CloseFd(m_iStdin);
		CloseFd(m_iStdout);
		CloseFd(m_iStderr);
	}

	namespace
	{
		std::string BaseName(const std::string& path)
		{
			size_t slash = path.rfind('/');
			return slash == std::string::npos ? path : path.substr(slash + 1);
		}

		// With TAVRIN_TEST_MULTITHREADED set, every server a test starts runs
		// its network thread, unless the test chose a threading mode itself:
		// the run a thread sanitizer watches.
		std::vector<std::string> WithThreadingChoice(const std::string& program, const std::vector<std::string>& args)
		{
			const char* szChoice = getenv("TAVRIN_TEST_MULTITHREADED");
			// The choice is off when the variable is unset, empty or "0". It also applies only to
			// a program whose base name is the server's.
			if (!szChoice || !*szChoice || strcmp(szChoice, "0") == 0 || BaseName(program) != TAVRIN_SERVER_PROGRAM_NAME)
				return args;
			for (const std::string& arg : args)
			{
				if (arg == "-multithreaded" || arg == "-disablemultithreaded")
					return args;
			}
			std::vector<std::string> chosen = args;
			chosen.push_back("-multithreaded");
			return chosen;
		}
	}

	// Replaces the value of a name already set and keeps the list order. Only later Start calls
	// use it.
	void CChildProcess::SetEnvironment(const std::string& name, const std::string& value)
	{
		for (auto& variable : m_Environment)
		{
			if (variable.first == name)
			{
				variable.second = value;
				return;
			}
		}
		m_Environment.emplace_back(name, value);
	}

	bool CChildProcess::Start(const std::string& program, const std::vector<std::string>& givenArgs,
		const std::string& workDir, eStdin stdinMode)
	{
		// Refuses while m_Pid holds a child's id, so one object runs one child at a time.
		if (m_Pid > 0)
			return false;
		std::vector<std::string> args = WithThreadingChoice(program, givenArgs);
		// Every end is close-on-exec, so the child keeps only what dup2 places on 0, 1 and 2; dup2
		// clears the flag on its copy.
		int outPipe[2], errPipe[2], inPipe[2] = { -1, -1 };
		if (pipe2(outPipe, O_CLOEXEC) != 0)
			return false;
		if (pipe2(errPipe, O_CLOEXEC) != 0)
		{
			close(outPipe[0]);
			close(outPipe[1]);
			return false;
		}
		std::string strTerminal;
		bool bInputFailed = false;
		if (stdinMode == STDIN_PIPE)
			bInputFailed = pipe2(inPipe, O_CLOEXEC) != 0;
		else if (stdinMode == STDIN_TERMINAL)
		{
			// The master side becomes m_iStdin. The child opens the slave side by the name from
			// ptsname.
			inPipe[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
			const char* szName = nullptr;
			if (inPipe[1] < 0 || grantpt(inPipe[1]) != 0 || unlockpt(inPipe[1]) != 0 || !(szName = ptsname(inPipe[1])))
				bInputFailed = true;
			else
				strTerminal = szName;
		}
		if (bInputFailed)
		{
			close(outPipe[0]); close(outPipe[1]);
			close(errPipe[0]); close(errPipe[1]);
			CloseFd(inPipe[0]);
			CloseFd(inPipe[1]);
			return false;
		}

		// Everything the child needs is prepared before the fork.
		std::vector<std::string> argStrings;
		argStrings.push_back(program);
		argStrings.insert(argStrings.end(), args.begin(), args.end());
		std::vector<char*> argv;
		for (std::string& arg : argStrings)
			argv.push_back(&arg[0]);
		argv.push_back(nullptr);
		// This process's environment, with the variables set for the child in
		// place of its own of the same names.
		std::vector<std::string> envStrings;
		// An entry with no '=' is taken whole as its name.
		for (char** ppEntry = environ; *ppEntry; ppEntry++)
		{
			std::string entry = *ppEntry;
			std::string name = entry.substr(0, entry.find('='));
			bool bReplaced = false;
			for (const auto& variable : m_Environment)
				bReplaced = bReplaced || variable.first == name;
			if (!bReplaced)
				envStrings.push_back(entry);
		}
		for (const auto& variable : m_Environment)
			envStrings.push_back(variable.first + "=" + variable.second);
		std::vector<char*> envp;
		for (std::string& entry : envStrings)
			envp.push_back(&entry[0]);
		envp.push_back(nullptr);

		// Exit codes 126 (chdir or terminal failure) and 127 (execve failure) reach the test as
		// m_iExitCode.
		pid_t pid = fork();
		if (pid == 0)
		{
			if (!workDir.empty() && chdir(workDir.c_str()) != 0)
				_exit(126);
			if (stdinMode == STDIN_PIPE)
				dup2(inPipe[0], 0);
			else if (stdinMode == STDIN_TERMINAL)
			{
				// A new session whose controlling terminal is the pseudo-terminal.
				setsid();
				// Opened without O_NOCTTY right after setsid, the slave becomes the new session's
				// controlling terminal.
				int terminal = open(strTerminal.c_str(), O_RDWR);
				if (terminal < 0)
					_exit(126);
				dup2(terminal, 0);
				if (terminal != 0)
					close(terminal);
			}
			else if (stdinMode == STDIN_CLOSED)
				close(0);
			else
			{
				int devNull = open("/dev/null", O_RDONLY);
				if (devNull >= 0)
					dup2(devNull, 0);
			}
			dup2(outPipe[1], 1);
			dup2(errPipe[1], 2);
			// Both the soft and hard address-space limits are set in the child only; the test
			// process is untouched.
			if (m_AddressSpaceLimit)
			{
				rlimit limit = { (rlim_t)m_AddressSpaceLimit, (rlim_t)m_AddressSpaceLimit };
				setrlimit(RLIMIT_AS, &limit);
			}
			execve(program.c_str(), argv.data(), envp.data());
			_exit(127);
		}

		// The parent must drop its write ends. Otherwise the pipes never reach end of file and
		// Pump would never see a read of 0.
		close(outPipe[1]);
		close(errPipe[1]);
		if (inPipe[0] >= 0)
			close(inPipe[0]);
		if (pid < 0)
		{
			close(outPipe[0]);
			close(errPipe[0]);
			CloseFd(inPipe[1]);
			return false;
		}
		m_Pid = pid;
		m_iStdout = outPipe[0];
		m_iStderr = errPipe[0];
		m_iStdin = inPipe[1];
		// Non-blocking reads let Pump drain a pipe until it would block, without stalling on a
		// quiet child.
		fcntl(m_iStdout, F_SETFL, O_NONBLOCK);
		fcntl(m_iStderr, F_SETFL, O_NONBLOCK);
		m_bExited = false;
		// Output and status from a previous run are cleared, so m_Result describes only this
		// child.
		m_Result = tRunResult();
		m_Result.m_bStarted = true;
		return true;
	}

	bool CChildProcess::WriteInput(const std::string& text)
	{
		if (m_iStdin < 0)
			return false;
		// A child that ended (the failure a test looks for) must fail the
		// write, not end the test program with SIGPIPE: the signal is blocked
		// for the write and one it raised is taken back.
		sigset_t pipeOnly, saved;
		sigemptyset(&pipeOnly);
		sigaddset(&pipeOnly, SIGPIPE);
		pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
		sigset_t pending;
		// Only a SIGPIPE raised by this write is taken back. One already pending beforehand is
		// left for the normal handling once the mask is restored.
		bool bAlreadyPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
		size_t done = 0;
		bool bWritten = true;
		while (done < text.size())
		{
			// Partial writes continue from where they stopped, and EINTR is retried. Any other
			// error, such as EPIPE from a child that closed its input, ends with false.
			ssize_t n = write(m_iStdin, text.data() + done, text.size() - done);
			if (n < 0)
			{
				if (errno == EINTR)
					continue;
				bWritten = false;
				break;
			}
			done += (size_t)n;
		}
		if (!bAlreadyPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE))
		{
			timespec now = { 0, 0 };
			// A zero timeout consumes the pending signal without waiting.
			sigtimedwait(&pipeOnly, nullptr, &now);
		}
		pthread_sigmask(SIG_SETMASK, &saved, nullptr);
		return bWritten;
	}

	void CChildProcess::CloseInput()
	{
		CloseFd(m_iStdin);
	}

	// Waits up to timeoutMs for either open pipe, then reads each ready pipe until it would block
	// or reaches end of file. A pipe at end of file is closed so later calls skip it. With both
	// closed it only sleeps, at most 10 ms, so polling loops do not spin.
	void CChildProcess::Pump(int timeoutMs)
	{
		pollfd fds[2];
		int count = 0;
		if (m_iStdout >= 0)
			fds[count++] = { m_iStdout, POLLIN, 0 };
		if (m_iStderr >= 0)
			fds[count++] = { m_iStderr, POLLIN, 0 };
		if (count == 0)
		{
			if (timeoutMs > 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 10 ? timeoutMs : 10));
			return;
		}
		if (poll(fds, count, timeoutMs) <= 0)
			return;
		for (int i = 0; i < count; i++)
		{
			// POLLHUP and POLLERR are included so the end of a pipe is seen even when no data
			// remains.
			if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			bool bOut = fds[i].fd == m_iStdout;
			std::string& buffer = bOut ? m_Result.m_strStdout : m_Result.m_strStderr;
			char chunk[4096];
			for (;;)
			{
				ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
				if (n > 0)
				{
					buffer.append(chunk, (size_t)n);
					continue;
				}
				if (n == 0)
					CloseFd(bOut ? m_iStdout : m_iStderr);
				break;
			}
		}
	}

	// With bBlock false, WNOHANG makes this return false while the child still runs. Once the
	// child is reaped, the exit code or the signal is recorded, and every later call returns true
	// at once.
	bool CChildProcess::Reap(bool bBlock)
	{
		if (m_Pid <= 0 || m_bExited)
			return m_bExited;
		int status = 0;
		pid_t result;
		do
			result = waitpid(m_Pid, &status, bBlock ? 0 : WNOHANG);
		while (result < 0 && errno == EINTR);
		if (result != m_Pid)
			return false;
		m_bExited = true;
		if (WIFEXITED(status))
			m_Result.m_iExitCode = WEXITSTATUS(status);
		else if (WIFSIGNALED(status))
			m_Result.m_iSignal = WTERMSIG(status);
		return true;
	}

	bool CChildProcess::WaitForOutput(const std::string& text, double timeoutSeconds)
	{
		Clock::time_point deadline = DeadlineAfter(timeoutSeconds);
		for (;;)
		{
			// All stdout since Start is searched, including text read by earlier calls. A message
			// printed before this call therefore still counts.
			if (m_Result.m_strStdout.find(text) != std::string::npos)
				return true;
			if (m_iStdout < 0 || RemainingMs(deadline) == 0)
				return false;
			// A 0.12 s timeout pumps in slices of 50, 50 and 20 ms. The wait stops early when
			// stdout closes, because no more text can arrive.
			Pump(RemainingMs(deadline) < 50 ? RemainingMs(deadline) : 50);
		}
	}

	// True when stdout is still open at the deadline, which means the child has not finished its
	// output.
	bool CChildProcess::Drain(double seconds)
	{
		Clock::time_point deadline = DeadlineAfter(seconds);
		do
			Pump(RemainingMs(deadline) < 50 ? RemainingMs(deadline) : 50);
		while (m_iStdout >= 0 && RemainingMs(deadline) > 0);
		return m_iStdout >= 0;
	}

	bool CChildProcess::Signal(int signal)
	{
		if (m_Pid <= 0 || m_bExited)
			return false;
		return kill(m_Pid, signal) == 0;
	}

	tRunResult CChildProcess::Wait(double timeoutSeconds)
	{
		if (m_Pid <= 0)
			return m_Result;
		Clock::time_point deadline = DeadlineAfter(timeoutSeconds);
		// Waits for the exit and for end of file on both pipes, so output written just before the
		// exit is not lost.
		while (!Reap(false) || m_iStdout >= 0 || m_iStderr >= 0)
		{
			if (RemainingMs(deadline) == 0)
			{
				if (!m_bExited)
				{
					// A timeout is marked only for a child that was still running. A child that
					// exited while its pipes stayed open simply stops the loop here.
					m_Result.m_bTimedOut = true;
					kill(m_Pid, SIGKILL);
					Reap(true);
				}
				// One non-blocking pass collects what is already buffered after the kill.
				Pump(0);
				break;
			}
			Pump(RemainingMs(deadline) < 50 ? RemainingMs(deadline) : 50);
		}
		// Standard input stays open until CloseInput or destruction, so a test can
		// still look at the terminal.
		CloseFd(m_iStdout);
		CloseFd(m_iStderr);

		if (m_Result.m_bTimedOut)
			ADD_FAILURE() << "the program did not end within " << timeoutSeconds << " s and was killed\nstdout:\n"
				<< m_Result.m_strStdout << "\nstderr:\n" << m_Result.m_strStderr;
		// Stderr is searched first, and stdout only when stderr holds no report.
		std::string strReport = FindSanitizerReport(m_Result.m_strStderr);
		if (strReport.empty())
			strReport = FindSanitizerReport(m_Result.m_strStdout);
		if (!strReport.empty())
			ADD_FAILURE() << "sanitizer report: " << strReport << "\nstderr:\n" << m_Result.m_strStderr;
		return m_Result;
	}

	tRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
		const std::string& workDir, double timeoutSeconds, eStdin stdinMode, const std::string& input)
	{
		CChildProcess process;
		if (!process.Start(program, args, workDir, stdinMode))
		{
			ADD_FAILURE() << "cannot start " << program;
			return tRunResult();
		}
		if (stdinMode == STDIN_PIPE)
		{
			// Closing right after the write gives the child end of file on its input, so a program
			// reading to the end can finish.
			process.WriteInput(input);
			process.CloseInput();
		}
		return process.Wait(timeoutSeconds);
	}

	bool IsSignalPending(pid_t pid, int signal)
	{
		// If the process is gone, the file cannot be read, the mask stays 0 and the answer is
		// false.
		std::ifstream status("/proc/" + std::to_string(pid) + "/status");
		std::string line;
		unsigned long long mask = 0;
		while (std::getline(status, line))
		{
			if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
				mask |= std::stoull(line.substr(7), nullptr, 16);
		}
		// Signal n is bit n-1: SIGTERM (15) is bit 14, mask 0x4000.
		return (mask >> (signal - 1)) & 1;
	}

	bool WaitSignalTaken(pid_t pid, int signal, double timeoutSeconds)
	{
		// Checks about every millisecond until the signal no longer shows as pending.
		return WaitUntil([&] { return !IsSignalPending(pid, signal); },
			[] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, timeoutSeconds);
	}

	std::string FindSanitizerReport(const std::string& text)
	{
		static const char* const MARKERS[] = {
			"ERROR: AddressSanitizer",
			"runtime error:",
			"LeakSanitizer",
			"ERROR: UndefinedBehaviorSanitizer",
			"WARNING: ThreadSanitizer",
		};
		// The earliest marker in the text wins, wherever it appears in MARKERS.
		size_t first = std::string::npos;
		for (const char* szMarker : MARKERS)
		{
			size_t at = text.find(szMarker);
			if (at < first)
				first = at;
		}
		if (first == std::string::npos)
			return std::string();
		// Returns the whole line holding the marker: in "a\nxx runtime error: y\nb" that is "xx
		// runtime error: y".
		size_t lineStart = text.rfind('\n', first);
		lineStart = (lineStart == std::string::npos) ? 0 : lineStart + 1;
		size_t lineEnd = text.find('\n', first);
		return text.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
	}

	uint16_t PickFreePort(ePortKind kind)
	{
		CPortLeases leases;
		static uint32_t s_uiCalls = 0;
		// Mixing the process id, the clock and a per-process call count gives each process and
		// each call a different starting point in the range.
		uint32_t uiSeed = (uint32_t)getpid() * 2654435761u ^ (uint32_t)std::chrono::steady_clock::now().time_since_epoch().count()
			^ (++s_uiCalls * 40503u);
		for (uint32_t attempt = 0; attempt < TEST_PORT_COUNT; attempt++)
		{
			// Successive attempts land 7919 apart modulo 12000: an offset of 5 is followed by
			// 7924, then 3843.
			uint16_t port = (uint16_t)(FIRST_TEST_PORT + (uiSeed + attempt * 7919u) % TEST_PORT_COUNT);
			if (IsServerDefaultPort(port) || leases.IsLeased(port))
				continue;
			// Free for both kinds whatever is asked: the game port and the HTTP
			// port may share a number.
			if (!BindFree(SOCK_STREAM, port, nullptr) || !BindFree(SOCK_DGRAM, port, nullptr))
				continue;
			// Recorded while the lock is still held, and written out when leases is destroyed on
			// return.
			leases.Lease(port);
			return port;
		}
		(void)kind;
		ADD_FAILURE() << "no free port found";
		return 0;
	}

	std::vector<std::string> ServerPortArgs(uint16_t usGamePort)
	{
		// The HTTP port is picked separately so it never falls back to the server's default.
		return { "-port", std::to_string(usGamePort), "-httpport", std::to_string(PickFreePort(PORT_TCP)) };
	}

	bool Contains(const std::string& text, const std::string& part)
	{
		return text.find(part) != std::string::npos;
	}

	size_t CountOf(const std::string& text, const std::string& part)
	{
		size_t count = 0;
		// The search resumes one past each match, so overlapping matches count: "aa" occurs twice
		// in "aaa".
		for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
			count++;
		return count;
	}

	std::vector<std::string> LinesWith(const std::string& text, const std::string& part)
	{
		std::vector<std::string> lines;
		for (const std::string& line : SplitLines(text))
			if (Contains(line, part))
				lines.push_back(line);
		return lines;
	}

	// "a\n\nb\n" gives "a", "" and "b": a final newline adds no empty line, empty text gives none,
	// and '\r' is kept.
	std::vector<std::string> SplitLines(const std::string& text)
	{
		std::vector<std::string> lines;
		size_t start = 0;
		while (start < text.size())
		{
			size_t end = text.find('\n', start);
			if (end == std::string::npos)
				end = text.size();
			lines.push_back(text.substr(start, end - start));
			start = end + 1;
		}
		return lines;
	}

	bool WriteScriptResource(const CTempDir& dir, const std::string& name, const std::string& file,
		const std::string& language, const std::string& script)
	{
		// meta.xml names the file as a server script in the language, and the script is written
		// next to it under resources/name.
		return dir.WriteFile("resources/" + name + "/meta.xml",
				"<meta><script src=\"" + file + "\" type=\"server\" language=\"" + language + "\"/></meta>")
			&& dir.WriteFile("resources/" + name + "/" + file, script);
	}

	bool StartServerIn(CChildProcess& process, const CTempDir& dir, uint16_t usGamePort, const std::string& server)
	{
		// The server runs from a copy inside the folder, with the folder as its working directory.
		// Whatever it writes there is removed with the folder.
		std::string program = dir.CopyProgram(server);
		// False if the copy, the start, or the 30 s wait for "Resources loaded" fails. A child
		// that started but never printed that keeps running until Wait or the destructor.
		return process.Start(program, ServerPortArgs(usGamePort), dir.GetPath(), STDIN_PIPE)
			&& process.WaitForOutput("Resources loaded", 30.0);
	}
}
