#pragma once
// The server program's start-up and shut-down around the main loop.
namespace Tavrin3D { class Context; }
class CBaseServer;

// Appends the engine, the platform and the server to the context's user agent.
void BuildUserAgent(Tavrin3D::Context* pContext);

// The end of a start that failed: prompts, waits for one key when it may
// (not with -noinput) and standard input is a terminal, and returns the exit
// status 1.
int FailedStart(bool bMayWait);

// Runs "/commandline.txt" line by line as console commands. Lines end at LF,
// CR characters are dropped, reading stops at a zero character, and a last
// line without LF is run too.
void RunCommandLineFile(CBaseServer* pServer);

// The whole life of the server process; returns its exit status.
int RunServer(int argc, char** argv);
