#pragma once
// The virtual file system: file managers for host directories and tar archives,
// combined into one tree of slash-separated paths; and the loader for archives
// of fixed-size entries.
#include <unordered_map>
#include <utility>
#include <vector>
#include "TavrinStream.h"
#include "TavrinThreading.h"

namespace Tavrin3D
{
	// Normalises a slash-separated path: empty and "." components are dropped and
	// ".." removes the component before it. The result has no leading or trailing
	// '/' (the empty text names the base itself). False when the path climbs above
	// its base.
	bool NormalisePath(const TChar* szPath, TString& out);

	class CFileMgr
	{
	public:
		struct tDirectoryEntry
		{
			const TChar* m_szDirectory;
			const TChar* m_szName;
			bool m_bFile;
			bool m_bDirectory;
		};
		typedef bool (*EnumerateCallback)(const tDirectoryEntry& entry, void* pUser);

		// A new empty file for reading and writing that takes the place of the
		// host file only when it is complete (a CReplacingFileStream: committed
		// when released), making the missing directories before it with mode 0755.
		static Stream* Create(const TChar* szHostPath);
		// Opens a host file for appending (a CAppendingFileStream), creating it
		// and the missing directories before it.
		static Stream* OpenAppending(const TChar* szHostPath);
		// Makes every missing directory before the last component, mode 0755;
		// existing ones and failures are passed over.
		static void MakeParentDirectories(const TChar* szHostPath);
	};

	// A file manager: one source of files under slash-separated paths.
	class CVirtualFileMgr
	{
	public:
		virtual ~CVirtualFileMgr() {}
		// A new stream owned by the caller, or null.
		virtual Stream* Open(const TChar* szPath, bool bWrite) = 0;
		virtual Stream* Create(const TChar* szPath) = 0;
		virtual bool Exists(const TChar* szPath, bool bFile, bool bDirectory) = 0;
		// False when a callback stopped the walk.
		virtual bool Enumerate(const TChar* szPath, CFileMgr::EnumerateCallback pfnCallback, void* pUser) = 0;
		// A new stream that only appends to the file (created when missing), or
		// null; managers of read-only files have none.
		virtual Stream* OpenAppending(const TChar* szPath) { return nullptr; }

		// Access for scripts: szPath is taken below the folder szFolder (a
		// path of this manager; "" is its root) and never leaves it. OpenInside
		// opens a file that exists as it is; CreateInside saves one whole (as
		// Create does), making the folders before it. These join the two paths
		// for a manager whose paths cannot lead elsewhere (no links).
		virtual Stream* OpenInside(const TChar* szFolder, const TChar* szPath, bool bWrite);
		virtual Stream* CreateInside(const TChar* szFolder, const TChar* szPath);
		virtual bool ExistsInside(const TChar* szFolder, const TChar* szPath, bool bFile, bool bDirectory);
	};

	// A directory of the host file system. Paths are kept inside it: one that
	// climbs above the base is refused.
	class CMountedPath : public CVirtualFileMgr
	{
	public:
		explicit CMountedPath(const TChar* szBase) : m_szBase(szBase ? szBase : "") {}

		Stream* Open(const TChar* szPath, bool bWrite) override;
		Stream* Create(const TChar* szPath) override;
		bool Exists(const TChar* szPath, bool bFile, bool bDirectory) override;
		bool Enumerate(const TChar* szPath, CFileMgr::EnumerateCallback pfnCallback, void* pUser) override;
		Stream* OpenAppending(const TChar* szPath) override;

		// Below the folder, every component is looked at on its own: ".."
		// never climbs above the folder and a symbolic link is followed only
		// while where it leads stays inside it (one that leads out, or names
		// an absolute path, is refused with errno EXDEV). The folder itself
		// and the base may be links (the operator's). Only regular files are
		// opened or replaced. CreateInside gives a CReplacingFileStream that
		// works in the directory the walk ended in: a file saved through a
		// link inside the folder is the file the link names, replaced where it
		// lies, and the link stays.
		Stream* OpenInside(const TChar* szFolder, const TChar* szPath, bool bWrite) override;
		Stream* CreateInside(const TChar* szFolder, const TChar* szPath) override;
		bool ExistsInside(const TChar* szFolder, const TChar* szPath, bool bFile, bool bDirectory) override;

		// The host path behind a path of this mount; false when it leaves the base.
		bool GetHostPath(const TChar* szPath, TString& out) const;
		const TString& GetBase() const { return m_szBase; }

	private:
		TString m_szBase;
	};

	// The file system: root mounts tried in mount order, and named mounts that
	// serve the paths whose first component is their name.
	class CFileSystem : public CVirtualFileMgr
	{
	public:
		CFileSystem() {}
		~CFileSystem();
		CFileSystem(const CFileSystem&) = delete;
		CFileSystem& operator=(const CFileSystem&) = delete;

		// Takes ownership of the manager. Without a name it joins the root mounts.
		// An exclusive named mount hides the mounts after it when it fails.
		void Mount(CVirtualFileMgr* pManager, const TChar* szName = nullptr, bool bExclusive = false);

		Stream* Open(const TChar* szPath, bool bWrite) override;
		Stream* Create(const TChar* szPath) override;
		bool Exists(const TChar* szPath, bool bFile, bool bDirectory) override;
		bool Enumerate(const TChar* szPath, CFileMgr::EnumerateCallback pfnCallback, void* pUser) override;
		Stream* OpenAppending(const TChar* szPath) override;

		// File access for scripts, confined to a folder of the file system (a
		// resource's folder; "" for the engine paths, each mount's own root):
		// the path is taken below it and never leaves it, whatever its
		// spelling or the symbolic links on its way (a link that leads out is
		// refused, with a warning saying so). Files withheld from scripts
		// (below) are never opened for writing or saved over.
		Stream* OpenInside(const TChar* szFolder, const TChar* szPath, bool bWrite) override;
		// A file saved whole (a CReplacingFileStream, committed when released):
		// the old content stays until the new one is complete.
		Stream* CreateInside(const TChar* szFolder, const TChar* szPath) override;
		bool ExistsInside(const TChar* szFolder, const TChar* szPath, bool bFile, bool bDirectory) override;

		// The host directory behind the file system, for tools that write real files.
		bool ResolvePath(const TChar* szPath, TString& out);

		// Host files that untrusted readers (scripts of unprivileged resources)
		// must not open: the server's configuration, its log, native modules.
		// They are known by device and inode, so no spelling of a path (case,
		// doubled slashes, trailing dots, links) reaches them.
		void Withhold(const TChar* szHostPath);
		void Withhold(Stream* pStream);
		// Whether the stream is one of those files (a stream saving a file
		// whole: whether the file it would replace is); streams that are no
		// host files (archive members) never are.
		bool IsWithheld(Stream* pStream) const;

	private:
		struct tNamedMount
		{
			uint32 m_uiKey;	// CRC-32 of the name
			CVirtualFileMgr* m_pManager;
			bool m_bExclusive;
		};

		template<class F> bool Lookup(const TChar* szPath, F&& attempt);
		// Lookup for a path below a folder: each manager is asked with its own
		// path of the folder and the path below it.
		template<class F> bool LookupInside(const TChar* szFolder, const TChar* szPath, F&& attempt);
		// LookupInside for a stream, warning when a link on the way led out.
		template<class F> Stream* StreamInside(const TChar* szFolder, const TChar* szPath, F&& attempt);
		// Says (once per path and interval) why a script's path was refused.
		void WarnLeavingFolder(const TChar* szFolder, const TChar* szPath) const;

		std::vector<CVirtualFileMgr*> m_RootMounts;
		// In mount order, so that several managers of one name are tried in the
		// order they were mounted.
		std::vector<tNamedMount> m_NamedMounts;
		// Device and inode of each withheld host file.
		std::vector<std::pair<uint64, uint64>> m_Withheld;
	};

	// A read-only file manager over a tar archive held in a stream.
	class CTARArchive : public CVirtualFileMgr
	{
	public:
		enum
		{
			BLOCK_SIZE = 512,
			MAX_PATH_LENGTH = 255,
		};

		struct tMember
		{
			TChar m_szPath[MAX_PATH_LENGTH + 1];
			TChar m_cType;
			size_t m_Offset;
			size_t m_Size;
			int64 m_iModifiedTime;
		};

		class CDirectoryEntry
		{
		public:
			CDirectoryEntry(const TChar* szName, size_t length, bool bDirectory, size_t member, bool bCaseSensitive);
			~CDirectoryEntry() { Clear(); }
			CDirectoryEntry(const CDirectoryEntry&) = delete;
			CDirectoryEntry& operator=(const CDirectoryEntry&) = delete;

			// Frees all children, recursively.
			void Clear();
			CDirectoryEntry* Find(const TChar* szName, size_t length) const;
			// Takes ownership of the child.
			void Add(CDirectoryEntry* pChild);

			bool m_bDirectory;
			size_t m_Member;
			TString m_szName;
			bool m_bCaseSensitive;
			// Children keyed by the CRC-32 of their names; names are compared too,
			// so two names with one hash stay apart.
			std::unordered_multimap<uint32, CDirectoryEntry*> m_Children;
			// The children in the order they were added, for enumeration.
			std::vector<CDirectoryEntry*> m_Order;

		private:
			uint32 Key(const TChar* szName, size_t length) const;
		};

		CTARArchive();
		~CTARArchive();
		CTARArchive(const CTARArchive&) = delete;
		CTARArchive& operator=(const CTARArchive&) = delete;

		// Replaces the content with the index of the archive in the stream (read
		// from its current position). False on a malformed archive, which leaves
		// this archive empty.
		bool Read(Stream* pStream);

		Stream* Open(const TChar* szPath, bool bWrite) override;
		Stream* Create(const TChar* szPath) override { return nullptr; }
		bool Exists(const TChar* szPath, bool bFile, bool bDirectory) override;
		bool Enumerate(const TChar* szPath, CFileMgr::EnumerateCallback pfnCallback, void* pUser) override;

		size_t GetMemberCount() const { return m_MemberCount; }
		const tMember& GetMember(size_t index) const { return m_pMembers[index]; }

	private:
		void Reset();
		bool AddMember(const tMember& member, size_t maxMembers);
		void BuildTree();
		// The entry a normalised path names, or null.
		CDirectoryEntry* Walk(const TChar* szPath) const;

		Strong<Stream> m_pStream;
		size_t m_MemberCapacity;
		size_t m_MemberCount;
		tMember* m_pMembers;
		CDirectoryEntry m_Root;
	};

	// The tar archive of default data compiled into the program.
	const uint8* GetBuiltinArchiveData(size_t* pSize);
	// A new archive over the built-in data, or null when it cannot be read.
	CTARArchive* CreateBuiltinArchive();

	// An archive of fixed-size entries read on demand from a parent stream.
	// Offsets and sizes of entries count in units of 4096 bytes.
	class Directory
	{
	public:
		enum { UNIT_SIZE = 4096, MAX_NAME_LENGTH = 63 };

		struct tEntry
		{
			tEntry() : m_bLoadWanted(false), m_bClearWhenTaken(false), m_pData(nullptr), m_pSource(nullptr),
				m_uiOffset(0), m_usSize(0), m_uiSizeInBytes(0) { m_szName[0] = 0; }

			CLockable m_Lock;
			// Guards the two flags.
			CLockable m_FlagLock;
			bool m_bLoadWanted;
			bool m_bClearWhenTaken;
			// Signalled when a load begins and when its data is ready.
			Signalable m_LoadStarted;
			Signalable m_Loaded;
			CRefCounted* m_pData;
			ManagedMemorySource* m_pSource;
			uint32 m_uiOffset;
			uint16 m_usSize;
			uint32 m_uiSizeInBytes;
			TChar m_szName[MAX_NAME_LENGTH + 1];
		};

		// Makes one pass over the entries, loading those that are wanted.
		class DirectoryThread : public Thread
		{
		public:
			explicit DirectoryThread(Directory* pDirectory) : Thread("DirectoryThread"), m_pDirectory(pDirectory) {}
			int Main() override;

		private:
			Directory* m_pDirectory;
		};

		explicit Directory(Stream* pParent);
		~Directory();
		Directory(const Directory&) = delete;
		Directory& operator=(const Directory&) = delete;

		// Adds an entry; false when the name does not fit or the entry's bytes do
		// not lie inside its units and the parent stream.
		bool AddEntry(const TChar* szName, uint32 offset, uint16 size, uint32 sizeInBytes);
		size_t GetEntryCount();
		// The index of the entry of that name (compared exactly), or -1.
		long FindEntry(const TChar* szName);

		// Loads the entry's data; false when it cannot be allocated or read.
		bool LoadFile(size_t index);
		// Marks an entry for the loader thread.
		void RequestLoad(size_t index, bool bClearWhenTaken);
		// Runs the loader thread for one pass over the wanted entries.
		bool StartLoader();
		// Waits for the loader thread's pass to end.
		void WaitForLoader();
		bool IsLoaded(size_t index);
		// A new stream over a loaded entry (its size in bytes), or null.
		Stream* OpenEntry(size_t index);

	private:
		tEntry* GetEntry(size_t index);

		CLockable m_Lock;
		Strong<DirectoryThread> m_pThread;
		Strong<Stream> m_pParent;
		std::vector<tEntry*> m_Entries;
	};
}
