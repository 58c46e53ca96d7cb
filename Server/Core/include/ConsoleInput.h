#pragma once
// The server console's input: a thread that reads standard input, the lines it
// queues for the main loop, and the shutdown event both sides look at.
#include <functional>
#include "Engine/TavrinThreading.h"
#include "Engine/TavrinString.h"

class CConsoleInput
{
public:
	CConsoleInput();
	CConsoleInput(const CConsoleInput&) = delete;
	CConsoleInput& operator=(const CConsoleInput&) = delete;

	// Starts the thread "InputThread"; false when it could not start.
	bool StartThread();
	// Lets the thread go without waiting for it: it may be blocked reading. It
	// holds its own reference to what it shares and ends at its next look at
	// the shutdown event.
	void ReleaseThread();

	// Queues one line as the thread does (copied); false when it cannot be queued.
	bool QueueLine(const TChar* szLine);
	// Hands every queued line that fits a command line to fnRun, in order,
	// until none is left (main thread).
	void RunLines(const std::function<void(const TChar*)>& fnRun);
	// Drops the lines not yet run.
	void ClearLines();

	// Set once by quit, exit, server.shutdown or SIGINT; stays set.
	Tavrin3D::Signalable* GetShutdownEvent() { return &m_pShared->m_ShutdownEvent; }

private:
	// What the thread shares with the server. The thread is let go (not
	// joined) at shut-down, so it holds a reference of its own: nothing it
	// touches dies before it ends.
	class CShared : public Tavrin3D::CRefCounted
	{
	public:
		CShared();

		Tavrin3D::Signalable m_ShutdownEvent;
		// Lines read from standard input, waiting for the main loop.
		Tavrin3D::CPumpedEventLoop m_Lines;
	};
	class CReaderThread;

	Tavrin3D::Strong<CShared> m_pShared;
	Tavrin3D::Strong<Tavrin3D::Thread> m_pThread;
};
