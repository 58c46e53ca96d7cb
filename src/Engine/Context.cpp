#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>
#include <cxxabi.h>
#include <sys/utsname.h>
#include <unistd.h>
#include "Engine/TavrinAppendingFile.h"
#include "Engine/TavrinConfig.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinString.h"
#include "Engine/TavrinTime.h"

namespace Tavrin3D
{
	void* TGlobal[TGLOBAL_SLOTS] = {};

	thread_local TChar g_szError[1024] = {};

	namespace
	{
		const TChar* const DEFAULT_TIMESTAMP_FORMAT = "%d/%m/%Y - %X";
		const TChar* const BANNER_DASHES = "------------------------------------------------------------";

		const TChar* const LOG_LABELS[7] = {
			"",
			"[VERBOSE] ",
			"[DEBUG]   ",
			"[INFO]    ",
			"[WARN]    ",
			"[ERROR]   ",
			"[CRITICAL]",
		};

		const TChar* const CONSOLE_COLOURS[4] = {
			"\033[32;1m",
			"\033[33;1m",
			"\033[31;1m",
			"\033[37;41m",
		};

		// One lock for the log file, the console lines and the installed context,
		// so lines from several threads never mix. Left alive until the process
		// ends, so late loggers never meet a destroyed lock.
		std::recursive_mutex& LogLock()
		{
			static std::recursive_mutex* s_pLock = new std::recursive_mutex;
			return *s_pLock;
		}

		const TChar* GetConsoleColour(eLogType level)
		{
			switch (level)
			{
			case LOGTYPE_WARN: return CONSOLE_COLOURS[1];
			case LOGTYPE_ERROR: return CONSOLE_COLOURS[2];
			case LOGTYPE_CRITICAL: return CONSOLE_COLOURS[3];
			default: return CONSOLE_COLOURS[0];
			}
		}

		// One line on standard output, in the level's colour when standard output
		// is a terminal; a file or a pipe (a service manager's journal, a
		// redirect) gets the plain line. The caller holds the log lock.
		void PrintToConsole(eLogType level, const TChar* szLine, size_t length)
		{
			bool bColour = isatty(fileno(stdout)) == 1;
			if (bColour)
				fputs(GetConsoleColour(level), stdout);
			fwrite(szLine, 1, length, stdout);
			fputs(bColour ? "\033[0;0m\n" : "\n", stdout);
			fflush(stdout);
		}

		const uint8 UTF8_MARK[] = { 0xEF, 0xBB, 0xBF };

		void FormatInto(TChar* szBuffer, size_t size, const TChar* szFormat, va_list args)
		{
			if (!szFormat || vsnprintf(szBuffer, size, szFormat, args) < 0)
				szBuffer[0] = '\0';
		}

		// The log's own word about its file (it cannot be opened, writes fail or
		// work again): formatted into 1024 bytes and printed on the console.
		TString ConsoleNotice(eLogType level, const TChar* szFormat, ...) TAVRIN_PRINTF(2, 3);
		TString ConsoleNotice(eLogType level, const TChar* szFormat, ...)
		{
			TChar szText[1024];
			va_list args;
			va_start(args, szFormat);
			FormatInto(szText, sizeof(szText), szFormat, args);
			va_end(args);
			PrintToConsole(level, szText, strlen(szText));
			return szText;
		}

		bool ReadLink(const char* szLink, TString& target)
		{
			for (size_t size = 64; size <= (1u << 20); size *= 2)
			{
				std::vector<char> buffer(size);
				ssize_t length = readlink(szLink, buffer.data(), size);
				if (length < 0)
					return false;
				if ((size_t)length < size)
				{
					target.assign(buffer.data(), (size_t)length);
					return true;
				}
			}
			return false;
		}
	}

	const TChar* GetLogLabel(int level)
	{
		if (level < 1 || level > 6)
			return LOG_LABELS[0];
		return LOG_LABELS[level];
	}

	// CFileLog

	CFileLog::CFileLog()
		: m_bFailing(false), m_bLineOpen(false), m_uiLinesLost(0)
	{
		m_szTimestampFormat[0] = '\0';
	}

	CFileLog::~CFileLog()
	{
		Close();
	}

	void CFileLog::SetTimestampFormat(const TChar* szFormat)
	{
		std::lock_guard<std::recursive_mutex> lock(LogLock());
		_strlcpy(m_szTimestampFormat, szFormat ? szFormat : "", sizeof(m_szTimestampFormat));
	}

	bool CFileLog::Open(Stream* pStream, const TChar* szName)
	{
		std::lock_guard<std::recursive_mutex> lock(LogLock());
		Close();
		if (!pStream)
			return false;
		m_pStream = pStream;
		m_strName = szName ? szName : "";
		m_bFailing = false;
		m_bLineOpen = false;
		m_uiLinesLost = 0;
		// An appending stream writes at the end whatever its position.
		m_pStream->Seek(0, SEEK_ORIGIN_END);

		struct utsname name;
		if (uname(&name) != 0)
			memset(&name, 0, sizeof(name));

		Print("%s", BANNER_DASHES);
		Print("--------------------- Logging Started ----------------------");
		Print("%s", BANNER_DASHES);
		Print("Tavrin %d.%d.%d", TAVRIN_VERSION_MAJOR, TAVRIN_VERSION_MINOR, TAVRIN_VERSION_PATCH);
		Print("Platform: %s", "Linux");
		Print("%s %s", name.sysname, name.machine);
		return true;
	}

	void CFileLog::Close()
	{
		std::lock_guard<std::recursive_mutex> lock(LogLock());
		if (!m_pStream)
			return;
		Print("%s", BANNER_DASHES);
		Print("---------------------- Logging Ended -----------------------");
		Print("%s", BANNER_DASHES);
		m_pStream = nullptr;
	}

	bool CFileLog::IsOpen() const
	{
		std::lock_guard<std::recursive_mutex> lock(LogLock());
		return m_pStream.Get() != nullptr;
	}

	void CFileLog::WriteToLog(eLogType level, const TChar* szText)
	{
		std::lock_guard<std::recursive_mutex> lock(LogLock());
		if (!m_pStream)
			return;

		// The line is written at once; at position 0 the writer puts the UTF-8 mark first.
		TString strLine;
		if (m_szTimestampFormat[0] != '\0')
		{
			time_t now = time(nullptr);
			struct tm localNow;
			TChar szTime[512];
			if (!localtime_r(&now, &localNow) || strftime(szTime, sizeof(szTime), m_szTimestampFormat, &localNow) == 0)
				szTime[0] = '\0';
			strLine += '<';
			strLine += szTime;
			strLine += "> ";
		}
		strLine += GetLogLabel(level);
		if (szText)
			strLine += szText;
		strLine += "\r\n";

		// The line is encoded whole and handed over in one write, so that a
		// second writer of the file never lands inside it. A file that is
		// empty (new, or emptied by log rotation) starts with the UTF-8 mark.
		// A file left ending inside a line (a write that fell short and could
		// not be taken back) gets that line's end first, so that the next line
		// is not glued to it.
		bool bEmpty = m_pStream->Tell() == 0;
		CUnlimitedStream encoded;
		CTextWriter writer(&encoded);
		writer.WriteBOM();
		if (m_bLineOpen && !bEmpty)
			writer.Write("\r\n", 2);
		writer.Write(strLine.data(), strLine.size());
		size_t skip = bEmpty ? 0 : sizeof(UTF8_MARK);
		size_t size = encoded.GetLength() - skip;
		size_t written = m_pStream->Write(encoded.GetData() + skip, size);
		bool bWritten = written == size;
		if (written != 0 && !bWritten)
			m_bLineOpen = true;
		else if (bWritten || bEmpty)
			m_bLineOpen = false;

		// Lines reach the disk as they are logged, so a crash loses none of them.
		if (CStandardStream* pFile = dynamic_cast<CStandardStream*>(m_pStream.Get()))
			bWritten = fflush(pFile->GetFile()) == 0 && bWritten;
		NoteWrite(bWritten);
	}

	void CFileLog::NoteWrite(bool bWritten)
	{
		if (!bWritten)
		{
			m_uiLinesLost++;
			if (m_bFailing)
				return;
			m_bFailing = true;
			TString strReason = "the write fell short";
			if (CAppendingFileStream* pFile = dynamic_cast<CAppendingFileStream*>(m_pStream.Get()))
			{
				if (pFile->GetLastError() != 0)
					strReason = strerror(pFile->GetLastError());
			}
			ConsoleNotice(LOGTYPE_ERROR, "Cannot write to the log file %s (%s): log lines reach only the console until it works again",
				m_strName.c_str(), strReason.c_str());
			return;
		}
		if (!m_bFailing)
			return;
		m_bFailing = false;
		unsigned int uiLost = m_uiLinesLost;
		m_uiLinesLost = 0;
		TString strNotice = ConsoleNotice(LOGTYPE_WARN, "Writing to the log file %s works again; %u lines are missing from it",
			m_strName.c_str(), uiLost);
		WriteToLog(LOGTYPE_WARN, strNotice.c_str());
	}

	void CFileLog::Print(const TChar* szFormat, ...)
	{
		TChar szText[4096];
		va_list args;
		va_start(args, szFormat);
		FormatInto(szText, sizeof(szText), szFormat, args);
		va_end(args);
		WriteToLog(LOGTYPE_NONE, szText);
	}

	// Context

	Context::Context()
		: m_bInitialised(false), m_pFileSystem(nullptr), m_pSettings(nullptr)
	{
		m_Log.SetTimestampFormat(DEFAULT_TIMESTAMP_FORMAT);
		// The process clock starts with the first context, so OS::GetTicks counts
		// from here and not from whoever asks first.
		OS::Initialise();
		{
			std::lock_guard<std::recursive_mutex> lock(LogLock());
			m_bInitialised = true;
			TGlobal[TGLOBAL_CONTEXT] = this;
		}
		srand((unsigned int)time(nullptr));
		m_pSettings = new ConfigElement(TString());
	}

	void Context::InitialiseFileSystem()
	{
		if (m_pFileSystem)
			return;
		m_pFileSystem = new CFileSystem();
		TString strDirectory = GetProgramDirectory();
		if (!strDirectory.empty())
			m_pFileSystem->Mount(new CMountedPath(strDirectory.c_str()));
	}

	bool Context::MountBuiltinArchive()
	{
		if (!m_pFileSystem)
			return false;
		CTARArchive* pArchive = CreateBuiltinArchive();
		if (!pArchive)
			return false;
		m_pFileSystem->Mount(pArchive);
		return true;
	}

	Context::~Context()
	{
		if (m_bInitialised)
		{
			for (Strong<CRefCounted>& pHeld : m_pHeldObjects)
				pHeld = nullptr;
			// The log's stream stays valid without the file system: it closes last.
			delete m_pFileSystem;
			m_pFileSystem = nullptr;
			delete m_pSettings;
			m_pSettings = nullptr;
		}

		std::lock_guard<std::recursive_mutex> lock(LogLock());
		m_Log.Close();
		if (TGlobal[TGLOBAL_CONTEXT] == this)
			TGlobal[TGLOBAL_CONTEXT] = nullptr;
		m_bInitialised = false;
	}

	void Context::LogMessageV(eLogType level, const TChar* szFormat, va_list args)
	{
		TChar szText[4096];
		FormatInto(szText, sizeof(szText), szFormat, args);
		size_t length = strlen(szText);
		if (length > 0 && szText[length - 1] == '\n')
			szText[--length] = '\0';

		// Messages carry text from players and scripts: no control sequence in
		// them may reach the terminal (or a terminal showing the log), where it
		// would recolour, clear or rewrite what the operator sees. Line breaks
		// and tabs stay; the console's own colours are added around the text.
		const TChar* szLine = szText;
		TString strEscaped;
		if (StringManager::NeedsEscaping(szText, length, StringManager::LINE_BREAKS_KEPT))
		{
			strEscaped = StringManager::EscapeControlCharacters(szText, length, StringManager::LINE_BREAKS_KEPT);
			szLine = strEscaped.c_str();
			length = strEscaped.size();
		}

		std::lock_guard<std::recursive_mutex> lock(LogLock());
		if (Context* pContext = Get())
			pContext->m_Log.WriteToLog(level, szLine);
		PrintToConsole(level, szLine, length);
	}

	void Context::Log(const TChar* szFormat, ...)
	{
		va_list args;
		va_start(args, szFormat);
		LogMessageV(LOGTYPE_INFO, szFormat, args);
		va_end(args);
	}

	void Context::LogWarn(const TChar* szFormat, ...)
	{
		va_list args;
		va_start(args, szFormat);
		LogMessageV(LOGTYPE_WARN, szFormat, args);
		va_end(args);
	}

	void Context::LogError(const TChar* szFormat, ...)
	{
		va_list args;
		va_start(args, szFormat);
		LogMessageV(LOGTYPE_ERROR, szFormat, args);
		va_end(args);
	}

	void Context::LogMessage(eLogType level, const TChar* szFormat, ...)
	{
		va_list args;
		va_start(args, szFormat);
		LogMessageV(level, szFormat, args);
		va_end(args);
	}

	bool Context::StartLog(const TChar* szPath, const TChar* szTimestampFormat)
	{
		m_Log.SetTimestampFormat(szTimestampFormat && *szTimestampFormat ? szTimestampFormat : DEFAULT_TIMESTAMP_FORMAT);
		if (!szPath || *szPath == '\0')
			return false;

		TString strFile = szPath;
		strFile += "/ServerLog.log";
		// Opened for appending, created when missing: the log keeps what is
		// there, and every line goes to the file's end as it is then, so log
		// rotation that empties the file (copytruncate) leaves no gap and a
		// second server logging to the same file tears no line. The path is a
		// path of the file system once there is one.
		errno = 0;
		Strong<Stream> pStream = Strong<Stream>::Adopt(m_pFileSystem ? m_pFileSystem->OpenAppending(strFile.c_str())
			: CAppendingFileStream::Open(strFile.c_str()));
		if (!pStream)
		{
			int iError = errno;
			std::lock_guard<std::recursive_mutex> lock(LogLock());
			ConsoleNotice(LOGTYPE_WARN, "Cannot open the log file %s (%s): the log goes to the console only", strFile.c_str(),
				iError ? strerror(iError) : "no such place");
			return false;
		}
		// Scripts may read engine paths; the log is not theirs to read.
		if (m_pFileSystem)
			m_pFileSystem->Withhold(pStream);
		return m_Log.Open(pStream, strFile.c_str());
	}

	void Context::AddUserAgent(const TChar* szComponent)
	{
		if (!szComponent)
			return;
		if (!m_strUserAgent.empty())
			m_strUserAgent += ' ';
		m_strUserAgent += szComponent;
	}

	void Context::SetHeldObject(size_t index, CRefCounted* pObject)
	{
		if (index < HELD_OBJECT_SLOTS)
			m_pHeldObjects[index] = pObject;
	}

	CRefCounted* Context::GetHeldObject(size_t index) const
	{
		return index < HELD_OBJECT_SLOTS ? m_pHeldObjects[index].Get() : nullptr;
	}

	// Logger

	void Logger::Log(eLogType level, const TChar* szText)
	{
		Context::LogMessage(level, "%s", szText ? szText : "");
	}

	void Logger::LogFormatted(eLogType level, const TChar* szFormat, ...)
	{
		TChar szText[4096];
		va_list args;
		va_start(args, szFormat);
		FormatInto(szText, sizeof(szText), szFormat, args);
		va_end(args);
		Log(level, szText);
	}

	// Errors

	bool SetError(const TChar* szFormat, ...)
	{
		// Formatted apart first, so the previous error text may be an argument.
		TChar szText[4096];
		va_list args;
		va_start(args, szFormat);
		FormatInto(szText, sizeof(szText), szFormat, args);
		va_end(args);
		_strlcpy(g_szError, szText, sizeof(g_szError));
		return false;
	}

	XException::XException(const TChar* szText, uint32 code, const TChar* szFile, const TChar* szFunction, int iLine)
		: m_uiCode(code), m_strText(szText ? szText : ""), m_strFile(szFile ? szFile : ""),
		m_strFunction(szFunction ? szFunction : ""), m_iLine(iLine)
	{
	}

	TString DescribeCurrentException()
	{
		TString strName = "unknown";
		if (const std::type_info* pType = abi::__cxa_current_exception_type())
		{
			const char* szMangled = pType->name();
			if (*szMangled == '*')
				szMangled++;
			int iStatus = 0;
			char* szDemangled = abi::__cxa_demangle(szMangled, nullptr, nullptr, &iStatus);
			strName = (iStatus == 0 && szDemangled) ? szDemangled : szMangled;
			free(szDemangled);
			if (strName.compare(0, 6, "class ") == 0)
				strName.erase(0, 6);
		}

		TString strText = "An unhandled exception of type '" + strName + "' occurred";
		std::exception_ptr pCurrent = std::current_exception();
		if (!pCurrent)
			return strText;
		try
		{
			std::rethrow_exception(pCurrent);
		}
		catch (const XException& e)
		{
			if (e.GetCode() != 0 || !e.GetText().empty())
			{
				strText += '\n';
				if (e.GetCode() != 0)
				{
					TChar szCode[64];
					snprintf(szCode, sizeof(szCode), "\nCode: 0x%X (%u)", e.GetCode(), e.GetCode());
					strText += szCode;
				}
				if (!e.GetText().empty())
					strText += "\nAdditional information: " + e.GetText();
			}
			if (!e.GetFile().empty() || !e.GetFunction().empty() || e.GetLine() != 0)
			{
				strText += '\n';
				if (!e.GetFile().empty())
					strText += "\nFile: " + e.GetFile();
				if (!e.GetFunction().empty())
					strText += "\nFunction: " + e.GetFunction();
				if (e.GetLine() != 0)
					strText += "\nLine: " + std::to_string(e.GetLine());
			}
		}
		catch (const std::exception& e)
		{
			const char* szWhat = e.what();
			if (szWhat && *szWhat)
			{
				strText += "\n\nAdditional information: ";
				strText += szWhat;
			}
		}
		catch (...)
		{
		}
		return strText;
	}

	void ReportUnhandledException()
	{
		TString strText = DescribeCurrentException();
		Context::LogError("%s", strText.c_str());
	}

	TString GetProgramDirectory()
	{
		if (access("/proc", F_OK) != 0)
			return TString();
		TString strTarget;
		if (!ReadLink("/proc/self/exe", strTarget))
		{
			char szLink[64];
			snprintf(szLink, sizeof(szLink), "/proc/%llu/exe", (unsigned long long)getpid());
			if (!ReadLink(szLink, strTarget))
				return TString();
		}
		size_t slash = strTarget.rfind('/');
		if (slash == TString::npos)
			return TString();
		return strTarget.substr(0, slash + 1);
	}
}
