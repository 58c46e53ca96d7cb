#pragma once
// Start-up options read from the command line; they are applied after the
// configuration file has been read.
#include "Engine/TavrinTypes.h"

struct tStartupOptions
{
	TString m_strConfigPath = "server.xml";
	bool m_bDumpDoc = false;
	bool m_bNoInput = false;

	bool m_bPortSet = false;
	int32_t m_iPort = 0;
	bool m_bHttpPortSet = false;
	int32_t m_iHttpPort = 0;
	bool m_bRconPortSet = false;
	int32_t m_iRconPort = 0;
	bool m_bMaxPlayersSet = false;
	int32_t m_iMaxPlayers = 0;
	bool m_bBindIPSet = false;
	TString m_strBindIP;
	bool m_bMultithreadedSet = false;
	bool m_bMultithreaded = false;
};

// Reads every argument (the program name included). Option names match
// case-insensitively, a value option takes the next argument whatever it is,
// the last of a repeated option wins and unknown arguments are ignored.
void ParseCommandLine(int argc, const char* const* argv, tStartupOptions& options);
