#pragma once
// A host file that is saved whole or not at all: the new bytes go to a file of
// their own beside the target, which takes the target's place only once all
// of them are on the disk.
#include "TavrinStream.h"

namespace Tavrin3D
{
	// Writes go to a temporary file in the target's directory. Commit flushes
	// it, syncs it to the disk and renames it over the target, so the target
	// holds its old content or the new one and never anything between, whatever
	// happens meanwhile (the process killed, the disk full). A write that falls
	// short spoils the stream: it is never committed and its temporary file is
	// removed, leaving the target as it was. Destroying a stream commits it (a
	// save that fails then is logged). A target that is a symbolic link has the
	// file it names replaced, as writing through the link would have changed it.
	// A temporary file that a killed writer left is removed by a later save of
	// the same target.
	class CReplacingFileStream : public CStandardStream
	{
	public:
		// A new empty stream for the host path, or null (errno set) when no
		// temporary file can be made beside the target.
		static CReplacingFileStream* Create(const TChar* szTargetPath);
		~CReplacingFileStream() override;

		size_t Write(const void* pBuffer, size_t count) override;

		// True when the target now holds everything written; false, the target
		// untouched, when a write fell short or the bytes could not be flushed,
		// synced or renamed into place (errno set). A second call gives the
		// result of the first. After a commit the stream writes the target in
		// place.
		bool Commit();
		bool IsSpoilt() const { return m_State == STATE_SPOILT; }

	private:
		enum eState { STATE_WRITING, STATE_COMMITTED, STATE_SPOILT };

		CReplacingFileStream(FILE* pFile, const TString& strTemporaryPath, const TString& strTargetPath);
		// Removes the temporary file; the target stays as it was.
		void Spoil();

		TString m_strTemporaryPath;
		TString m_strTargetPath;
		eState m_State;
		bool m_bWriteFailed;
		// errno of the first write that fell short.
		int m_iWriteError;
	};
}
