#pragma once
// A host file that is saved whole or not at all: the new bytes go to a file of
// their own beside the target, which takes the target's place only once all
// of them are on the disk.
#include <sys/stat.h>
#include "TavrinStream.h"

namespace Tavrin3D
{
	// Writes go to a temporary file in the target's directory. Commit flushes
	// it, syncs it to the disk and renames it over the target, so the target
	// holds its old content or the new one and never anything between, whatever
	// happens meanwhile (the process killed, the disk full). A write that falls
	// short spoils the stream: it is never committed and its temporary file is
	// removed, leaving the target as it was. Destroying a stream commits it (a
	// save that fails then is logged). The replacement keeps the target's mode.
	// A temporary file that a killed writer left is removed by a later save of
	// the same target.
	//
	// The stream holds the target's directory open and does all its work
	// relative to it (the temporary file, the rename, the directory's sync), so
	// a directory renamed or swapped for a link meanwhile leads nowhere else.
	class CReplacingFileStream : public CStandardStream
	{
	public:
		// A new empty stream for the host path, or null (errno set) when no
		// temporary file can be made beside the target. A target that is a
		// symbolic link has the file it names replaced, as writing through the
		// link would have changed it (for the server's own files; scripts'
		// saves come through CreateAt, after links were judged).
		static CReplacingFileStream* Create(const TChar* szTargetPath);
		// A new empty stream for the entry szName of the directory iDirectory
		// (a descriptor the caller keeps; O_PATH will do), or null with errno.
		// szName is taken as it is: a symbolic link there is replaced itself,
		// never followed. szShownPath names the target in the log.
		static CReplacingFileStream* CreateAt(int iDirectory, const TChar* szName, const TChar* szShownPath);
		~CReplacingFileStream() override;

		size_t Write(const void* pBuffer, size_t count) override;

		// True when the target now holds everything written; false, the target
		// untouched, when a write fell short or the bytes could not be flushed,
		// synced or renamed into place (errno set). A second call gives the
		// result of the first. After a commit the stream writes the target in
		// place.
		bool Commit();
		// Gives the save up: the temporary file goes, the target stays as it
		// was, and the stream never commits.
		void Abandon();
		bool IsSpoilt() const { return m_State == STATE_SPOILT; }
		// The file the stream is to replace, as it is now; false when there is none.
		bool GetTarget(struct stat& st) const;

	private:
		enum eState { STATE_WRITING, STATE_COMMITTED, STATE_SPOILT };

		CReplacingFileStream(FILE* pFile, int iDirectory, const TString& strTemporaryName, const TString& strTargetName,
			const TString& strShownPath);

		// The target's directory, opened for reading (owned).
		int m_iDirectory;
		TString m_strTemporaryName;
		TString m_strTargetName;
		TString m_strShownPath;
		eState m_State;
		bool m_bWriteFailed;
		// errno of the first write that fell short.
		int m_iWriteError;
	};
}
