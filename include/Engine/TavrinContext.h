#pragma once
// The engine context: the global home of the log, the user agent, the file
// system and the settings store; the logging calls, the last-error text and
// the engine exception with its unhandled-exception report.
#include <cstdarg>
#include <exception>
#include "TavrinStream.h"

#ifdef __GNUC__
#define TAVRIN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TAVRIN_PRINTF(fmt, args)
#endif

namespace Tavrin3D
{
	class Context;
	class CFileSystem;
	class ConfigElement;

	enum eLogType
	{
		LOGTYPE_NONE = 0,
		LOGTYPE_VERBOSE = 1,
		LOGTYPE_DEBUG = 2,
		LOGTYPE_INFO = 3,
		LOGTYPE_WARN = 4,
		LOGTYPE_ERROR = 5,
		LOGTYPE_CRITICAL = 6,
	};

	// Label written before a log-file line of the level (10 characters), or an
	// empty text for level 0 and unknown levels.
	const TChar* GetLogLabel(int level);

	// Process-wide table of engine singletons; the context lives in the second slot.
	enum
	{
		TGLOBAL_CONTEXT = 1,
		TGLOBAL_SLOTS = 8,
	};
	extern void* TGlobal[TGLOBAL_SLOTS];

	// The log file. Every write is ignored while no stream is open.
	class CFileLog
	{
	public:
		CFileLog();
		~CFileLog();
		CFileLog(const CFileLog&) = delete;
		CFileLog& operator=(const CFileLog&) = delete;

		// strftime format of the line time stamps (cut to 63 characters); empty
		// means lines carry no time stamp.
		void SetTimestampFormat(const TChar* szFormat);
		const TChar* GetTimestampFormat() const { return m_szTimestampFormat; }

		// Starts logging into the stream: positions it at its end (appending) and
		// writes the start banner. A log that was open is closed first. The name
		// (the file's) is what the console notices about failing writes give.
		bool Open(Stream* pStream, const TChar* szName = nullptr);
		// Writes the end banner and releases the stream; nothing when not open.
		void Close();
		bool IsOpen() const;

		// One line: "<time stamp> ", the level's label, the text and CRLF, handed
		// to the stream in one write. When writes start failing one line on the
		// console says so, and one more (in the log too) when they work again.
		void WriteToLog(eLogType level, const TChar* szText);
		// One level-0 line (time stamp, no label), formatted into 4096 bytes.
		void Print(const TChar* szFormat, ...) TAVRIN_PRINTF(2, 3);

	private:
		// Keeps count of lines that did not reach the file and tells the console
		// when writing starts failing and when it works again.
		void NoteWrite(bool bWritten);

		TChar m_szTimestampFormat[64];
		Strong<Stream> m_pStream;
		TString m_strName;
		bool m_bFailing;
		// The file ends inside a line (a write fell short and stayed).
		bool m_bLineOpen;
		unsigned int m_uiLinesLost;
	};

	class Context : public CBase
	{
	public:
		enum { HELD_OBJECT_SLOTS = 8 };

		// Sets the default time-stamp format, starts the process clock (once per
		// process), installs the context in TGlobal, seeds the C random generator
		// and creates the empty settings root.
		Context();
		// Releases the held objects, destroys the file system and the settings
		// root, and closes the log with its end banner.
		~Context();
		Context(const Context&) = delete;
		Context& operator=(const Context&) = delete;

		// The installed context, or null.
		static Context* Get() { return static_cast<Context*>(TGlobal[TGLOBAL_CONTEXT]); }

		// Logging: formatted into 4096 bytes (longer text is cut), one trailing
		// newline dropped, written to the log file of the installed context and
		// to standard output, in colour when that is a terminal. Safe from any
		// thread.
		static void Log(const TChar* szFormat, ...) TAVRIN_PRINTF(1, 2);
		static void LogWarn(const TChar* szFormat, ...) TAVRIN_PRINTF(1, 2);
		static void LogError(const TChar* szFormat, ...) TAVRIN_PRINTF(1, 2);
		static void LogMessage(eLogType level, const TChar* szFormat, ...) TAVRIN_PRINTF(2, 3);
		static void LogMessageV(eLogType level, const TChar* szFormat, va_list args);

		// Opens "<path>/ServerLog.log" for appending (created when missing) and
		// starts the log. An empty path means no log file; a null or empty format
		// gives the default time stamp. False when no log was started (a file
		// that cannot be opened is named on the console with the reason).
		bool StartLog(const TChar* szPath, const TChar* szTimestampFormat);
		CFileLog& GetLog() { return m_Log; }

		// Appends one component, after one space when the text is not empty.
		void AddUserAgent(const TChar* szComponent);
		const TString& GetUserAgent() const { return m_strUserAgent; }

		// Counted objects kept alive until teardown.
		void SetHeldObject(size_t index, CRefCounted* pObject);
		CRefCounted* GetHeldObject(size_t index) const;

		// Creates the virtual file system and mounts the program's own directory
		// at its root; nothing is mounted when the directory cannot be found.
		void InitialiseFileSystem();
		// Mounts the archive of default game data built into the program beside
		// the program's directory (files there win). False when it cannot be read.
		bool MountBuiltinArchive();
		// Null until InitialiseFileSystem; the log and every engine file go
		// through it once it exists.
		CFileSystem* GetFileSystem() const { return m_pFileSystem; }
		ConfigElement* GetSettings() const { return m_pSettings; }

		bool IsInitialised() const { return m_bInitialised; }

	private:
		bool m_bInitialised;
		Strong<CRefCounted> m_pHeldObjects[HELD_OBJECT_SLOTS];
		CFileSystem* m_pFileSystem;
		ConfigElement* m_pSettings;
		TString m_strUserAgent;
		CFileLog m_Log;
	};

	// Logs through the installed context; derived loggers send lines elsewhere
	// (the remote console sends them to its connection).
	class Logger
	{
	public:
		virtual ~Logger() {}
		virtual void Log(eLogType level, const TChar* szText);
		// Formats into 4096 bytes and hands the text to Log.
		void LogFormatted(eLogType level, const TChar* szFormat, ...) TAVRIN_PRINTF(3, 4);
	};

	// The last-error text of the calling thread (1024 bytes).
	extern thread_local TChar g_szError[1024];

	// Formats into the calling thread's last-error text (cut to 1023 bytes) and
	// returns false, so a failing operation can return its result directly.
	bool SetError(const TChar* szFormat, ...) TAVRIN_PRINTF(1, 2);

	// The engine's exception: a code, a text and where it was raised.
	class XException : public std::exception
	{
	public:
		explicit XException(const TChar* szText, uint32 code = 0, const TChar* szFile = nullptr,
			const TChar* szFunction = nullptr, int iLine = 0);

		const char* what() const noexcept override { return m_strText.c_str(); }

		uint32 GetCode() const { return m_uiCode; }
		const TString& GetText() const { return m_strText; }
		const TString& GetFile() const { return m_strFile; }
		const TString& GetFunction() const { return m_strFunction; }
		int GetLine() const { return m_iLine; }

	private:
		uint32 m_uiCode;
		TString m_strText;
		TString m_strFile;
		TString m_strFunction;
		int m_iLine;
	};

	// The report of the exception being handled; call only inside a catch block.
	TString DescribeCurrentException();
	// Logs that report as an error (log file and console).
	void ReportUnhandledException();

	// The directory of the running program with its trailing '/', or an empty
	// text when it cannot be found.
	TString GetProgramDirectory();
}
