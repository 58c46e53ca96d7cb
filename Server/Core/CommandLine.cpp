#include <cstdint>
#include <cstdlib>
#include <strings.h>
#include "CommandLine.h"

namespace
{
	// Base 10; text that is no number reads as 0. A number beyond 32 bits reads
	// as the nearest 32-bit bound (never wrapped), which the range checks refuse.
	int32_t ReadNumber(const char* szText)
	{
		long long value = strtoll(szText, nullptr, 10);
		if (value > INT32_MAX)
			return INT32_MAX;
		if (value < INT32_MIN)
			return INT32_MIN;
		return (int32_t)value;
	}
}

void ParseCommandLine(int argc, const char* const* argv, tStartupOptions& options)
{
	if (!argv)
		return;
	for (int i = 0; i < argc; i++)
	{
		const char* szArg = argv[i];
		if (!szArg)
			continue;
		// The value of a value option; null when the option is the last argument.
		const char* szValue = (i + 1 < argc) ? argv[i + 1] : nullptr;

		if (strcasecmp(szArg, "-dumpdoc") == 0)
			options.m_bDumpDoc = true;
		else if (strcasecmp(szArg, "-noinput") == 0)
			options.m_bNoInput = true;
		else if (strcasecmp(szArg, "-allowadmin") == 0)
			;
		else if (strcasecmp(szArg, "-multithreaded") == 0)
		{
			options.m_bMultithreadedSet = true;
			options.m_bMultithreaded = true;
		}
		else if (strcasecmp(szArg, "-disablemultithreaded") == 0)
		{
			options.m_bMultithreadedSet = true;
			options.m_bMultithreaded = false;
		}
		else if (!szValue)
			continue;
		else if (strcasecmp(szArg, "-config") == 0)
		{
			options.m_strConfigPath = szValue;
			i++;
		}
		else if (strcasecmp(szArg, "-port") == 0)
		{
			options.m_bPortSet = true;
			options.m_iPort = ReadNumber(szValue);
			i++;
		}
		else if (strcasecmp(szArg, "-httpport") == 0)
		{
			options.m_bHttpPortSet = true;
			options.m_iHttpPort = ReadNumber(szValue);
			i++;
		}
		else if (strcasecmp(szArg, "-rconport") == 0)
		{
			options.m_bRconPortSet = true;
			options.m_iRconPort = ReadNumber(szValue);
			i++;
		}
		else if (strcasecmp(szArg, "-maxplayers") == 0)
		{
			options.m_bMaxPlayersSet = true;
			options.m_iMaxPlayers = ReadNumber(szValue);
			i++;
		}
		else if (strcasecmp(szArg, "-bindip") == 0)
		{
			options.m_bBindIPSet = true;
			options.m_strBindIP = szValue;
			i++;
		}
	}
}
