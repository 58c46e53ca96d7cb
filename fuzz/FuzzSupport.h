#pragma once
// Small helpers the fuzz targets share.
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace FuzzSupport
{
	// The engine logs what it refuses to standard output, a line per bad
	// input; a run would spend its time printing. FUZZ_VERBOSE keeps the output.
	inline bool QuietStandardOutput()
	{
		if (getenv("FUZZ_VERBOSE"))
			return false;
		int fd = open("/dev/null", O_WRONLY);
		if (fd >= 0)
		{
			dup2(fd, STDOUT_FILENO);
			close(fd);
		}
		return true;
	}
}
