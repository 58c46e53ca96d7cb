/*
 * Builds a ustar archive in memory: for each entry, a 512-byte header, then the content padded to
 * a whole 512-byte block; two zero blocks end the archive.
 */
#pragma once
// Tar archives made in memory for the tests of archive resources.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace TarFiles
{
	// A ustar archive of the given files (directories end with '/').
	inline std::string MakeTar(const std::vector<std::pair<std::string, std::string>>& files)
	{
		std::string tar;
		for (const auto& file : files)
		{
			bool bDirectory = !file.first.empty() && file.first.back() == '/';
			char header[512] = {};
			snprintf(header, 100, "%s", file.first.c_str());
			memcpy(header + 100, bDirectory ? "0000755" : "0000644", 8);
			memcpy(header + 108, "0000000", 8);
			memcpy(header + 116, "0000000", 8);
			snprintf(header + 124, 12, "%011o", (unsigned)file.second.size());
			snprintf(header + 136, 12, "%011o", 0u);
			header[156] = bDirectory ? '5' : '0';
			memcpy(header + 257, "ustar", 6);
			memcpy(header + 263, "00", 2);
			// The checksum is summed with its own field as eight spaces, then written as six octal
			// digits, a NUL and a space.
			memset(header + 148, ' ', 8);
			unsigned sum = 0;
			for (unsigned char c : header)
				sum += c;
			snprintf(header + 148, 8, "%06o", sum);
			header[155] = ' ';
			tar.append(header, 512);
			tar += file.second;
			// A 3-byte file gets 509 zero bytes; a 512-byte file gets none.
			tar.append((512 - file.second.size() % 512) % 512, '\0');
		}
		tar.append(1024, '\0');
		return tar;
	}
}
