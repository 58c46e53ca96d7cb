// The console input thread and the line queue between it and the main loop.
#include "ConsoleInput.h"
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "Scripting/Commands.h"

using namespace Tavrin3D;

namespace
{
	void FreeLine(void* pLine)
	{
		free(pLine);
	}

	// A copy of the line the queue can free.
	TChar* CopyLine(const TChar* szLine, size_t length)
	{
		TChar* pCopy = static_cast<TChar*>(malloc(length + 1));
		if (pCopy)
			memcpy(pCopy, szLine, length + 1);
		return pCopy;
	}
}

// "InputThread": reads standard input into the shared line queue until the
// shutdown event is set. It touches nothing but the shared state it holds.
class CConsoleInput::CReaderThread : public Thread
{
public:
	explicit CReaderThread(CShared* pShared) : Thread("InputThread"), m_pShared(pShared) {}

	int Main() override
	{
		// A command line holds at most 255 characters. fgets reads one more,
		// so that a line of 255 characters arrives with its line feed and is
		// known to be complete. A line too long to be a command is dropped
		// whole: its pieces are not run as commands of their own.
		TChar szLine[CCommandHandlers::MAX_LINE + 1];
		bool bDiscarding = false;
		while (!m_pShared->m_ShutdownEvent.IsSignalled())
		{
			if (fgets(szLine, sizeof(szLine), stdin))
			{
				size_t length = strlen(szLine);
				bool bComplete = length > 0 && szLine[length - 1] == '\n';
				bool bTooLong = !bComplete && length == sizeof(szLine) - 1;
				// The line feed of a 255-character line is left out: the line
				// stays within the length that runs.
				if (bComplete && length == sizeof(szLine) - 1)
					szLine[--length] = '\0';
				if (bDiscarding || bTooLong)
					bDiscarding = !bComplete;
				else if (TChar* pCopy = CopyLine(szLine, length))
					m_pShared->m_Lines.Push(pCopy);
			}
			usleep(50000);
		}
		return 0;
	}

private:
	Strong<CShared> m_pShared;
};

CConsoleInput::CShared::CShared()
	: m_ShutdownEvent(false), m_Lines(&FreeLine)
{
}

CConsoleInput::CConsoleInput()
	: m_pShared(Strong<CShared>::Adopt(new CShared()))
{
}

bool CConsoleInput::StartThread()
{
	if (m_pThread)
		return true;
	Strong<Thread> pThread = Strong<Thread>::Adopt(new CReaderThread(m_pShared));
	if (!pThread->Start())
		return false;
	m_pThread = pThread;
	return true;
}

void CConsoleInput::ReleaseThread()
{
	m_pThread = nullptr;
}

bool CConsoleInput::QueueLine(const TChar* szLine)
{
	if (!szLine)
		return false;
	TChar* pCopy = CopyLine(szLine, strlen(szLine));
	if (!pCopy)
		return false;
	return m_pShared->m_Lines.Push(pCopy);
}

void CConsoleInput::RunLines(const std::function<void(const TChar*)>& fnRun)
{
	CPumpedEventLoop& lines = m_pShared->m_Lines;
	while (size_t count = lines.Count())
	{
		for (size_t i = 0; i < count; i++)
		{
			const TChar* szLine = static_cast<const TChar*>(lines.GetEvent(i));
			size_t length = szLine ? strlen(szLine) : 0;
			if (length == 0 || length >= CCommandHandlers::MAX_LINE)
				continue;
			fnRun(szLine);
		}
		lines.ReleaseEvents();
	}
}

void CConsoleInput::ClearLines()
{
	m_pShared->m_Lines.Clear();
}
