#pragma once
// End-to-end test harness: temporary folders, child processes with captured
// output and a timeout, sanitizer-report detection and free ports.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>
#include <gtest/gtest.h>

namespace TestSupport
{
	// The server program under test (given to the end-to-end tests at build time).
	inline std::string ServerBinary()
	{
#ifdef TAVRIN_SERVER_BINARY
		return TAVRIN_SERVER_BINARY;
#else
		return std::string();
#endif
	}

	// A fresh folder under the system's temporary directory, removed with its
	// contents when the object goes.
	class CTempDir
	{
	public:
		CTempDir();
		~CTempDir();
		CTempDir(const CTempDir&) = delete;
		CTempDir& operator=(const CTempDir&) = delete;

		const std::string& GetPath() const { return m_strPath; }
		// The path of `name` inside the folder.
		std::string File(const std::string& name) const;
		// Writes a file (parent folders are created).
		bool WriteFile(const std::string& name, const std::string& content) const;
		// Reads a whole file; false when it cannot be read.
		bool ReadFile(const std::string& name, std::string& content) const;
		bool Exists(const std::string& name) const;
		// Copies a program into the folder (keeping it executable); its new path.
		std::string CopyProgram(const std::string& source) const;

	private:
		std::string m_strPath;
	};

	enum eStdin
	{
		STDIN_DEVNULL,   // reads end at once
		STDIN_CLOSED,    // descriptor 0 is not open at all
		STDIN_PIPE,      // fed by WriteInput, ended by CloseInput
		STDIN_TERMINAL,  // a pseudo-terminal fed by WriteInput (the process leads its own session)
	};

	struct tRunResult
	{
		bool m_bStarted = false;
		bool m_bTimedOut = false;   // killed because it did not end in time
		int m_iExitCode = -1;       // -1 when it did not exit normally
		int m_iSignal = 0;          // the signal that ended it, if any
		std::string m_strStdout;
		std::string m_strStderr;
	};

	// A child process with captured standard output and error. The destructor
	// kills and reaps it when it still runs.
	class CChildProcess
	{
	public:
		CChildProcess();
		~CChildProcess();
		CChildProcess(const CChildProcess&) = delete;
		CChildProcess& operator=(const CChildProcess&) = delete;

		// argv[0] is the program path; `workDir` empty keeps the current folder.
		bool Start(const std::string& program, const std::vector<std::string>& args,
			const std::string& workDir, eStdin stdinMode = STDIN_DEVNULL);
		// False when the child no longer reads (it ended); never SIGPIPE.
		bool WriteInput(const std::string& text);
		void CloseInput();
		// Waits until standard output contains the text; false on timeout or exit.
		bool WaitForOutput(const std::string& text, double timeoutSeconds);
		// Collects what the process prints for the given time, so that it never
		// waits on a full pipe while the caller does something else. False once
		// its standard output has ended (the process is gone).
		bool Drain(double seconds);
		bool Signal(int signal);
		// Waits for the end (killing the process on timeout) and returns what it
		// printed. Fails the current test on a timeout or a sanitizer report.
		tRunResult Wait(double timeoutSeconds);

		// The address space the next process started may take (0: no limit), set
		// in the child alone before it runs the program.
		void SetAddressSpaceLimit(size_t bytes) { m_AddressSpaceLimit = bytes; }
		// An environment variable of the processes started from now on (this
		// process's own environment is left as it is).
		void SetEnvironment(const std::string& name, const std::string& value);

		const std::string& GetStdout() const { return m_Result.m_strStdout; }
		const std::string& GetStderr() const { return m_Result.m_strStderr; }
		pid_t GetPid() const { return m_Pid; }
		// The pipe or terminal behind the process's standard input (-1 when none).
		int GetInputFd() const { return m_iStdin; }

	private:
		// Moves whatever the pipes hold into the buffers, waiting up to timeoutMs.
		void Pump(int timeoutMs);
		bool Reap(bool bBlock);
		void CloseAll();

		pid_t m_Pid;
		int m_iStdin;
		int m_iStdout;
		int m_iStderr;
		bool m_bExited;
		tRunResult m_Result;
		size_t m_AddressSpaceLimit = 0;
		std::vector<std::pair<std::string, std::string>> m_Environment;
	};

	// Runs a program to its end with optional input text.
	tRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
		const std::string& workDir, double timeoutSeconds = 30.0, eStdin stdinMode = STDIN_DEVNULL,
		const std::string& input = std::string());

	// Whether a signal sent to the process is still waiting to be taken (two
	// pending signals of one kind are one).
	bool IsSignalPending(pid_t pid, int signal);

	// Waits, within the time given, until the process has taken a signal sent
	// to it; whether it did.
	bool WaitSignalTaken(pid_t pid, int signal, double timeoutSeconds = 10.0);

	// The first line of a sanitizer report in the text, or an empty text.
	std::string FindSanitizerReport(const std::string& text);

	// A port on 127.0.0.1 that was free at the time of the call, for UDP, for
	// TCP, or for both at once.
	enum ePortKind { PORT_UDP = 1, PORT_TCP = 2, PORT_BOTH = 3 };
	uint16_t PickFreePort(ePortKind kind = PORT_BOTH);

	// Command-line options that put a server on the given game port and on a
	// free resource HTTP port, so servers of tests running side by side never
	// meet on the default HTTP port.
	std::vector<std::string> ServerPortArgs(uint16_t usGamePort);

	// Whether the text holds the part.
	bool Contains(const std::string& text, const std::string& part);
	// How often the part stands in the text (matches may overlap).
	size_t CountOf(const std::string& text, const std::string& part);
	// The lines of the text, split at LF; a last line without one counts too.
	std::vector<std::string> SplitLines(const std::string& text);
	// Every line of the text (split at LF) that contains the part.
	std::vector<std::string> LinesWith(const std::string& text, const std::string& part);

	// A resource folder resources/<name> in the folder whose one server script
	// is the file, in the language ("lua", "javascript", "squirrel").
	bool WriteScriptResource(const CTempDir& dir, const std::string& name, const std::string& file,
		const std::string& language, const std::string& script);

	// Copies the server into the folder (whose server.xml is already written)
	// and starts it there on the game port, its standard input a pipe; true
	// once it printed "Resources loaded" within 30 seconds. The program is
	// named where the call stands, since only the test programs know it.
	bool StartServerIn(CChildProcess& process, const CTempDir& dir, uint16_t usGamePort,
		const std::string& server = ServerBinary());
}
