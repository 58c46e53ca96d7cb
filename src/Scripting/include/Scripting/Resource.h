#pragma once
// A script resource: a folder or a tar archive under /resources described by
// its meta.xml, with a script environment for each language of its scripts
// while it runs.
#include <memory>
#include <vector>
#include "Engine/TavrinObject.h"
#include "Engine/TavrinStream.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinArguments.h"

namespace Tavrin3D
{
	class CResource;
	class CResourceMgr;
	class CElementChunk;

	// One resource's context in one script language. The language host creates
	// it (CScriptingVM::CreateEnvironment); the resource owns it from then on and
	// ends it with Destroy, after which it must not be touched.
	class CScriptEnvironment
	{
	public:
		CScriptEnvironment() : m_pResource(nullptr) {}
		virtual ~CScriptEnvironment() {}
		virtual void Destroy() = 0;
		// Runs a script read from the stream; false when it fails to compile or run.
		virtual bool DoFile(Stream* pStream, const TChar* szFileName) = 0;

		CResource* GetResource() const { return m_pResource; }
		void SetResource(CResource* pResource) { m_pResource = pResource; }

	protected:
		CResource* m_pResource;
	};

	enum eScriptLanguage
	{
		SCRIPT_LANGUAGE_OTHER = 0,
		SCRIPT_LANGUAGE_LUA = 1,
		SCRIPT_LANGUAGE_SQUIRREL = 2,
		SCRIPT_LANGUAGE_JAVASCRIPT = 3,
		SCRIPT_LANGUAGE_MAP = 4,
	};

	class CResource : public CBaseObject
	{
	public:
		// A script or map file read by the scan; its bytes stay in memory.
		struct tScript
		{
			uint32 m_uiLanguage;   // eScriptLanguage
			TString m_strFileName; // the resource folder joined with the src attribute
			TString m_strLanguage; // the language attribute as written (empty for maps)
			// Shared, so a start running the scripts keeps them while a rescan
			// reads the lists again.
			std::shared_ptr<const std::vector<uint8>> m_pData;
		};

		// A file the game clients download from the HTTP server. Its published
		// copy is named by the hash, so the name's case does not matter.
		struct tClientFile
		{
			TString m_strName;  // the src attribute, at most 255 bytes
			TString m_strHash;  // SHA-256 of the lower-cased name, 64 upper-case hex digits
			uint32 m_uiSize = 0; // set on the server side only
			uint32 m_uiCRC = 0;  // CRC-32 of the content; server side only
		};

		enum { MAX_CLIENT_FILE_NAME = 255 };

		CResource(CResourceMgr* pManager, const TChar* szName);
		~CResource();

		CResourceMgr* GetManager() const { return m_pManager; }
		const TString& GetName() const { return m_strName; }

		virtual bool Start();
		// With a script of this resource running, the stop is queued with the
		// manager and happens once the script returned.
		bool Stop(bool bRestarting);
		bool Restart();
		// A stop no OnResourceStop handler can prevent, for a resource the
		// manager lets go of. While its own script runs, or its start or stop is
		// under way, it is queued as Stop is, and forced when it happens.
		void ForceStop();

		// Started from the moment Start begins to make its environments until
		// a stop tears them down. A resource has an environment only for the
		// languages of the scripts it runs: one without scripts has none.
		bool IsStarted() const { return m_bStarted; }
		bool IsStarting() const { return m_bStarting; }
		bool IsStopping() const { return m_bStopping; }
		// Whether elements may be made for the resource, or given to it: from
		// its start until its stop begins to take its elements apart. What it
		// owns goes when it stops, and what it would gain from then on (an
		// element made by its own OnElementDestroy handler) would outlive it.
		bool CanOwnElements() const { return m_bStarted && !m_bTearingDown; }
		// Counts the starts: what belongs to one start of the resource (a
		// pending HTTP request's callbacks) knows it is stale once this changed.
		uint32 GetStartCount() const { return m_uiStartCount; }

		// Null for a language the resource's scripts do not use.
		CScriptEnvironment* GetLuaEnvironment() const { return m_pLuaEnvironment; }
		CScriptEnvironment* GetJSEnvironment() const { return m_pJSEnvironment; }
		CScriptEnvironment* GetSquirrelEnvironment() const { return m_pSquirrelEnvironment; }

		// Reads meta.xml again (the scan's description step).
		bool LoadDescription();
		// The first dependency that is not in the manager's table (by its name
		// as meta.xml gives it), or null when all are there.
		const TString* FindMissingDependency() const;

		// A file of the resource (relative name) or an engine path (read only).
		// Files the file system withholds stay closed unless the resource is
		// privileged.
		Stream* OpenFile(const TChar* szName, bool bWrite);
		Stream* CreateFile(const TChar* szName);
		bool LoadFileSystem();
		void CloseArchive();
		// The open archive of an archive resource, or null.
		CTARArchive* GetArchive() const { return m_pArchive; }
		void ClearScripts();

		const TString& GetFolderPath() const { return m_strFolderPath; }
		const TString& GetArchivePath() const { return m_strArchivePath; }
		void SetPaths(const TString& strFolder, const TString& strArchive);

		// The names of the dependencies as meta.xml gives them. Names, not
		// pointers: a scan may drop a dependency from the table at any time,
		// and a start looks each one up again.
		const std::vector<TString>& GetDependencies() const { return m_Dependencies; }
		const std::vector<tScript>& GetServerScripts() const { return m_ServerScripts; }
		const std::vector<tScript>& GetClientScripts() const { return m_ClientScripts; }
		const std::vector<tClientFile>& GetClientFiles() const { return m_ClientFiles; }
		// The description clients get when the resource starts: name, client
		// scripts and maps with their content, client files with hash, size and CRC-32.
		bool WriteClientInfo(Stream* pStream) const;
		// Copies the client files under /htdocs/resources/<name>/<hash> and
		// lists them with the manager's published files.
		void PublishClientFiles();

		bool IsPrivileged() const { return m_bPrivileged; }
		void SetPrivileged(bool b) { m_bPrivileged = b; }
		// True the first time only: the resource is told once why a console
		// command it runs is refused (it is not privileged).
		bool FirstConsoleRefusal()
		{
			bool bFirst = !m_bConsoleRefusalTold;
			m_bConsoleRefusalTold = true;
			return bFirst;
		}

		CArgumentMap* GetExports() const { return m_pExports; }

		// Marks a script of this resource as running (nests). The language hosts
		// wrap every entry into a script of this resource with it, so that a
		// resource stopping itself is not torn down under its own script.
		void EnterScript() { m_iScriptDepth++; }
		void LeaveScript() { m_iScriptDepth--; }
		bool IsRunningScript() const { return m_iScriptDepth > 0; }

		class CScriptScope
		{
		public:
			explicit CScriptScope(CResource* pResource) : m_pResource(pResource) { m_pResource->EnterScript(); }
			~CScriptScope() { m_pResource->LeaveScript(); }
			CScriptScope(const CScriptScope&) = delete;
			CScriptScope& operator=(const CScriptScope&) = delete;
		private:
			Strong<CResource> m_pResource;
		};

		// A src attribute of meta.xml must stay inside the resource: no engine
		// path, no climbing, no backslash, not empty.
		static bool IsSafePath(const TChar* szPath);
		// a, then "/" unless a ends with a separator, then b; either alone when the other is empty.
		static TString JoinPath(const TString& a, const TString& b);

	private:
		Stream* OpenFileAt(CFileSystem* pFileSystem, const TChar* szName, bool bWrite);
		bool ReadScriptElement(CElementChunk* pElement, bool bMap);
		bool ReadFileElement(CElementChunk* pElement);
		bool ReadWhole(Stream* pStream, tScript& script, const TChar* szSrc);
		bool FailStart();
		// Logged as any stop; no handler can prevent it.
		void StopByForce();
		// With bForce (a start that failed) a handler preventing the stop cannot
		// keep a half-started resource alive.
		bool StopNow(bool bRestarting, bool bForce);
		bool StartDependencies();
		// An environment for each language the scripts to run use; false (after
		// the line naming the language) when one cannot be made.
		bool CreateEnvironments(const std::vector<tScript>& scripts);
		bool RunScripts(const std::vector<tScript>& scripts);
		// Drops everything the resource registered and destroys its environments.
		void Teardown();
		void DestroyEnvironments();
		// The slot of a script language's environment; null for any other language.
		CScriptEnvironment** GetEnvironmentSlot(uint32 uiLanguage);

		CResourceMgr* m_pManager;
		TString m_strName;
		CScriptEnvironment* m_pLuaEnvironment;
		CScriptEnvironment* m_pJSEnvironment;
		CScriptEnvironment* m_pSquirrelEnvironment;
		std::vector<TString> m_Dependencies;
		std::vector<tScript> m_ServerScripts;
		std::vector<tScript> m_ClientScripts;
		std::vector<tClientFile> m_ClientFiles;
		bool m_bPrivileged;
		bool m_bConsoleRefusalTold = false;
		bool m_bStarting;
		bool m_bStopping;
		bool m_bStarted;
		// Set while a stop takes apart what the resource registered.
		bool m_bTearingDown;
		uint32 m_uiStartCount;
		int m_iScriptDepth;
		TString m_strFolderPath;
		TString m_strArchivePath;
		CTARArchive* m_pArchive;
		CArgumentMap* m_pExports;   // owned; survives stop and start
	};
}
