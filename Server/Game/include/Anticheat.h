#pragma once
// Anticheat file checks: game files every client must hold byte for byte as
// the server's copy. The server hashes its copy of each file with MD5 once;
// a joining client is told which game paths to hash and answers with its
// digests, which must match in count and value.
#include <vector>
#include "Engine/TavrinTypes.h"

namespace Tavrin3D
{
	class CVirtualFileMgr;
	class Stream;
}

// One file of the list.
struct tAnticheatFile
{
	// The path the client hashes, as configured.
	TString m_strGamePath;
	// The server-side file that was hashed.
	TString m_strSource;
	// The MD5 digest of the source: its 16 bytes as four little-endian words.
	uint32_t m_rguiDigest[4];
};

class CAnticheat
{
public:
	// Files are hashed in pieces of this size.
	enum { READ_SIZE = 1024 };

	enum eCheckResult
	{
		CHECK_PASSED,
		// The count is missing or differs from the number of files.
		CHECK_BAD_COUNT,
		// A digest is missing or differs; the failed file's index is given.
		CHECK_BAD_DIGEST,
	};

	// Hashes the source through the file system and appends the file; logs
	// and fails (leaving the list as it was) when the source is blank or
	// cannot be opened.
	bool AddFile(Tavrin3D::CVirtualFileMgr* pFileSystem, const char* szGamePath, const char* szSource);

	// The request body: u32 count, then each game path as a string.
	bool WriteRequest(Tavrin3D::Stream* pStream) const;
	// Checks an answer (u32 count, then four u32 per file, in list order)
	// against the list; `failed` receives the index of the first wrong digest.
	eCheckResult CheckAnswer(Tavrin3D::Stream* pStream, size_t& failed) const;

	size_t GetFileCount() const { return m_Files.size(); }
	const tAnticheatFile& GetFile(size_t index) const { return m_Files[index]; }

private:
	// In the order they were added; never removed while the server runs.
	std::vector<tAnticheatFile> m_Files;
};
