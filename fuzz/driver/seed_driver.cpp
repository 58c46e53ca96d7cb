// Runs a fuzz target over files instead of under libFuzzer: every file named
// on the command line, and every file of every directory named (in name
// order), is fed once to LLVMFuzzerTestOneInput. The test build runs each
// target this way over its shipped seeds, with the sanitizers watching.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>
#include <dirent.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size);
// Targets that build state before the first input define it.
extern "C" int LLVMFuzzerInitialize(int* pArgc, char*** pArgv) __attribute__((weak));

namespace
{
	bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes)
	{
		FILE* pFile = fopen(path.c_str(), "rb");
		if (!pFile)
			return false;
		bytes.clear();
		uint8_t buffer[65536];
		size_t count;
		while ((count = fread(buffer, 1, sizeof(buffer), pFile)) > 0)
			bytes.insert(bytes.end(), buffer, buffer + count);
		bool bOk = !ferror(pFile);
		fclose(pFile);
		return bOk;
	}

	// The files to run: a file as it is, a directory's regular files sorted
	// by name, so that every run feeds them in the same order.
	bool Collect(const std::string& path, std::vector<std::string>& files)
	{
		struct stat info;
		if (stat(path.c_str(), &info) != 0)
			return false;
		if (!S_ISDIR(info.st_mode))
		{
			files.push_back(path);
			return true;
		}
		DIR* pDir = opendir(path.c_str());
		if (!pDir)
			return false;
		std::vector<std::string> names;
		while (dirent* pEntry = readdir(pDir))
		{
			std::string name = pEntry->d_name;
			std::string full = path + "/" + name;
			if (name != "." && name != ".." && stat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode))
				names.push_back(full);
		}
		closedir(pDir);
		std::sort(names.begin(), names.end());
		files.insert(files.end(), names.begin(), names.end());
		return true;
	}
}

int main(int argc, char** argv)
{
	if (argc < 2)
	{
		fprintf(stderr, "usage: %s <file or directory>...\n", argv[0]);
		return 2;
	}
	std::vector<std::string> files;
	for (int i = 1; i < argc; i++)
	{
		if (!Collect(argv[i], files))
		{
			fprintf(stderr, "cannot read %s\n", argv[i]);
			return 2;
		}
	}
	// A directory without seeds is a mistake in the build, not a pass.
	if (files.empty())
	{
		fprintf(stderr, "no inputs found\n");
		return 2;
	}
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	std::vector<uint8_t> bytes;
	for (const std::string& file : files)
	{
		if (!ReadFile(file, bytes))
		{
			fprintf(stderr, "cannot read %s\n", file.c_str());
			return 2;
		}
		fprintf(stderr, "running %s (%zu bytes)\n", file.c_str(), bytes.size());
		// An exact-size copy, so that a read past the input is caught.
		uint8_t* pCopy = static_cast<uint8_t*>(malloc(bytes.size() ? bytes.size() : 1));
		std::copy(bytes.begin(), bytes.end(), pCopy);
		LLVMFuzzerTestOneInput(pCopy, bytes.size());
		free(pCopy);
	}
	fprintf(stderr, "%zu inputs run\n", files.size());
	return 0;
}
