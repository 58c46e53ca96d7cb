/*
 * Manages one resource's life: it reads the resource's meta.xml from a folder or a TAR archive
 * into lists of maps, scripts and client files, and publishes the client files on the server side.
 * Start starts the dependencies first, creates one environment per language the side's scripts
 * use, runs those scripts in order, then fires the start event; once m_bStarted is set, any
 * failure is undone through FailStart. Stop and Restart asked for while the resource's own code is
 * running, or while it is starting, are queued with the manager instead of run. All file reads go
 * through OpenFile, which refuses ".." and keeps withheld files from unprivileged resources.
 */
#include <cstring>
#include <strings.h>
#include "Scripting/Resource.h"
#include "Scripting/ResourceMgr.h"
#include "Scripting/ClientFiles.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHBF.h"
#include "Engine/TavrinNative.h"
#include "Engine/TavrinReplacingFile.h"

namespace Tavrin3D
{
	namespace
	{
		// Matches element names ignoring case; a null chunk or a non-element chunk never matches.
		bool IsElement(CChunk* pChunk, const TChar* szName)
		{
			return pChunk && pChunk->GetType() == CHUNK_ELEMENT && strcasecmp(pChunk->GetName().c_str(), szName) == 0;
		}

		// Sets bServer only for a recognised type. For any other string it returns false and
		// leaves bServer as passed, so callers check the result first.
		bool IsType(const TChar* szType, bool& bServer)
		{
			if (strcasecmp(szType, "server") == 0)
				bServer = true;
			else if (strcasecmp(szType, "client") == 0)
				bServer = false;
			else
				return false;
			return true;
		}
	}

	// The exports map starts with one count, which the destructor releases. Without a manager no
	// reflected class is set.
	CResource::CResource(CResourceMgr* pManager, const TChar* szName)
		: m_pManager(pManager), m_strName(szName ? szName : ""), m_pLuaEnvironment(nullptr), m_pJSEnvironment(nullptr),
		m_pSquirrelEnvironment(nullptr), m_bPrivileged(false), m_bStarting(false), m_bStopping(false),
		m_bStarted(false), m_bTearingDown(false), m_uiStartCount(0), m_iScriptDepth(0), m_pArchive(nullptr),
		m_pExports(new CArgumentMap())
	{
		if (m_pManager)
			SetReflectedClass(m_pManager->GetResourceClass());
	}

	// The resource is marked as tearing down first. The manager then drops the handlers, things
	// and registrations tied to it before the environments are destroyed, and the archive is
	// closed last.
	CResource::~CResource()
	{
		m_bTearingDown = true;
		ClearScripts();
		if (m_pManager)
		{
			m_pManager->RemoveHandlersWithSource(this);
			m_pManager->RemoveThingsAssociatedWithResource(this);
			m_pManager->RemoveResourceRegistrations(this);
		}
		DestroyEnvironments();
		CloseArchive();
		m_pExports->Release();
	}

	// Rejects null, empty and absolute paths, any ".." anywhere (even "a..b"), and any backslash.
	// So "scripts/main.lua" passes, while "/x", "../x" and "a\\b" fail.
	bool CResource::IsSafePath(const TChar* szPath)
	{
		if (!szPath || !*szPath || szPath[0] == '/')
			return false;
		return !strstr(szPath, "..") && !strchr(szPath, '\\');
	}

	// Puts one '/' between the parts unless a already ends in a separator, and returns either part
	// unchanged when the other is empty. For example ("res", "a.lua") and ("res/", "a.lua") both
	// give "res/a.lua".
	TString CResource::JoinPath(const TString& a, const TString& b)
	{
		if (b.empty())
			return a;
		if (a.empty())
			return b;
		TString result = a;
		if (result.back() != '/' && result.back() != '\\')
			result += '/';
		result += b;
		return result;
	}

	void CResource::SetPaths(const TString& strFolder, const TString& strArchive)
	{
		m_strFolderPath = strFolder;
		m_strArchivePath = strArchive;
	}

	// Returns the first dependency the manager no longer finds (the first one when there is no
	// manager). The pointer aims into m_Dependencies, so it holds only until that list changes.
	const TString* CResource::FindMissingDependency() const
	{
		for (const TString& strName : m_Dependencies)
			if (!m_pManager || !m_pManager->FindResourceByName(strName.c_str()))
				return &strName;
		return nullptr;
	}

	void CResource::ClearScripts()
	{
		m_ServerScripts.clear();
		m_ClientScripts.clear();
	}

	void CResource::CloseArchive()
	{
		delete m_pArchive;
		m_pArchive = nullptr;
	}

	// Succeeds at once when an archive is already read or the resource has a folder. Otherwise it
	// reads the archive file into a CTARArchive; on a failed read the archive is dropped and
	// m_pArchive stays null.
	bool CResource::LoadFileSystem()
	{
		if (m_pArchive || !m_strFolderPath.empty())
			return true;
		if (m_strArchivePath.empty())
			return false;
		CFileSystem* pFileSystem = m_pManager ? m_pManager->GetFileSystem() : nullptr;
		if (!pFileSystem)
			return false;
		Stream* pStream = pFileSystem->Open(m_strArchivePath.c_str(), false);
		if (!pStream)
			return false;
		CTARArchive* pArchive = new CTARArchive();
		bool bRead = pArchive->Read(pStream);
		pStream->Release();
		if (!bRead)
		{
			delete pArchive;
			return false;
		}
		m_pArchive = pArchive;
		return true;
	}

	// LoadFileSystem runs first, so an archive resource has its archive in place. The withheld
	// check is made on the opened stream, not on the name.
	Stream* CResource::OpenFile(const TChar* szName, bool bWrite)
	{
		if (!szName || !LoadFileSystem())
			return nullptr;
		CFileSystem* pFileSystem = m_pManager->GetFileSystem();
		if (!pFileSystem)
			return nullptr;
		Stream* pStream = OpenFileAt(pFileSystem, szName, bWrite);
		// However the path reached it (a link in a folder, another spelling),
		// a withheld file stays closed to an unprivileged resource.
		if (pStream && !m_bPrivileged && pFileSystem->IsWithheld(pStream))
		{
			pStream->Release();
			return nullptr;
		}
		return pStream;
	}

	Stream* CResource::OpenFileAt(CFileSystem* pFileSystem, const TChar* szName, bool bWrite)
	{
		// Names starting with '/' are engine paths. Relative names are refused when they contain
		// ".." anywhere.
		if (szName[0] == '/')
		{
			// An engine path: read only, inside the mount that serves it.
			if (bWrite || strstr(szName, ".."))
				return nullptr;
			return pFileSystem->OpenInside("", szName, false);
		}
		if (strstr(szName, ".."))
			return nullptr;
		if (bWrite)
		{
			// An archive resource has no folder: its relative names would land in
			// the engine's own root (server.xml, module libraries).
			if (m_strFolderPath.empty())
			{
				SetError("Resource %s has no folder to write to", m_strName.c_str());
				return nullptr;
			}
			return pFileSystem->OpenInside(m_strFolderPath.c_str(), szName, true);
		}
		// Reads try the archive first. A resource that has both an archive and a folder falls back
		// to its folder.
		if (m_pArchive)
		{
			if (Stream* pStream = m_pArchive->Open(szName, false))
				return pStream;
		}
		// A name missing from an archive is not looked for in the engine root.
		if (m_strFolderPath.empty())
			return nullptr;
		return pFileSystem->OpenInside(m_strFolderPath.c_str(), szName, false);
	}

	// Refused for archive resources, for absolute names and for any name containing "..".
	Stream* CResource::CreateFile(const TChar* szName)
	{
		if (!szName || m_pArchive || szName[0] == '/' || strstr(szName, ".."))
			return nullptr;
		if (m_strFolderPath.empty())
		{
			SetError("Resource %s has no folder to write to", m_strName.c_str());
			return nullptr;
		}
		CFileSystem* pFileSystem = m_pManager ? m_pManager->GetFileSystem() : nullptr;
		if (!pFileSystem)
			return nullptr;
		// Saved whole inside the resource's folder (the old content stays until
		// the new one is complete); a withheld file is never replaced.
		return pFileSystem->CreateInside(m_strFolderPath.c_str(), szName);
	}

	// Reads in a loop because one Read may return fewer bytes than asked. A zero return before
	// length bytes fails and leaves script.m_pData untouched. The bytes are held by a shared
	// pointer, so copies of a script list share them.
	bool CResource::ReadWhole(Stream* pStream, tScript& script, const TChar* szSrc)
	{
		size_t length = pStream->GetLength();
		auto pData = std::make_shared<std::vector<uint8>>(length);
		size_t done = 0;
		while (done < length)
		{
			size_t n = pStream->Read(pData->data() + done, length - done);
			if (n == 0)
				break;
			done += n;
		}
		if (done != length)
		{
			Context::LogError("unable to read script %s in resource %s!", szSrc, m_strName.c_str());
			return false;
		}
		script.m_pData = std::move(pData);
		return true;
	}

	// Maps need src and type, and scripts also need language; the checks stop at the first
	// attribute missing. A language other than lua, squirrel or javascript becomes
	// SCRIPT_LANGUAGE_OTHER, and its text is kept for the error RunScripts logs.
	bool CResource::ReadScriptElement(CElementChunk* pElement, bool bMap)
	{
		const TChar* szName = m_strName.c_str();
		const TChar* szKind = bMap ? "map" : "script";
		const TChar* szSrc = pElement->Attribute("src");
		const TChar* szType = pElement->Attribute("type");
		const TChar* szLanguage = bMap ? nullptr : pElement->Attribute("language");
		if (!szSrc)
			return Context::LogError("src attribute missing on %s element in resource %s!", szKind, szName), false;
		if (!szType)
			return Context::LogError("type attribute missing on %s element in resource %s!", szKind, szName), false;
		if (!bMap && !szLanguage)
			return Context::LogError("language attribute missing on script element in resource %s!", szName), false;
		bool bServer = false;
		if (!IsType(szType, bServer))
			return Context::LogError("invalid type in resource %s!", szName), false;
		if (!IsSafePath(szSrc))
			return Context::LogError("invalid path %s in resource %s (paths stay inside the resource)!", szSrc, szName), false;

		tScript script;
		// The default stands for map elements, which have no language attribute.
		script.m_uiLanguage = SCRIPT_LANGUAGE_MAP;
		if (!bMap)
		{
			if (strcasecmp(szLanguage, "lua") == 0)
				script.m_uiLanguage = SCRIPT_LANGUAGE_LUA;
			else if (strcasecmp(szLanguage, "squirrel") == 0)
				script.m_uiLanguage = SCRIPT_LANGUAGE_SQUIRREL;
			else if (strcasecmp(szLanguage, "javascript") == 0)
				script.m_uiLanguage = SCRIPT_LANGUAGE_JAVASCRIPT;
			else
				script.m_uiLanguage = SCRIPT_LANGUAGE_OTHER;
			script.m_strLanguage = szLanguage;
		}
		// With no folder (an archive resource) this is just src, e.g. "main.lua"; RunScripts puts
		// the archive path in front of it for error messages.
		script.m_strFileName = JoinPath(m_strFolderPath, szSrc);

		Stream* pStream = OpenFile(szSrc, false);
		if (!pStream)
			return Context::LogError("unable to load %s %s in resource %s!", szKind, szSrc, szName), false;
		bool bRead = ReadWhole(pStream, script, szSrc);
		pStream->Release();
		if (!bRead)
			return false;
		(bServer ? m_ServerScripts : m_ClientScripts).push_back(std::move(script));
		return true;
	}

	bool CResource::ReadFileElement(CElementChunk* pElement)
	{
		const TChar* szName = m_strName.c_str();
		const TChar* szSrc = pElement->Attribute("src");
		const TChar* szType = pElement->Attribute("type");
		if (!szSrc || !szType)
			return Context::LogError("src or type attribute missing on file element in resource %s!", szName), false;
		if (!IsSafePath(szSrc))
			return Context::LogError("invalid path %s in resource %s (paths stay inside the resource)!", szSrc, szName), false;
		// The file is opened before the type is checked, so a missing file is reported before a
		// bad type.
		Stream* pStream = OpenFile(szSrc, false);
		if (!pStream)
			return Context::LogError("unable to load file %s in resource %s!", szSrc, szName), false;
		if (strcasecmp(szType, "client") != 0)
		{
			pStream->Release();
			return Context::LogError("invalid type in resource %s!", szName), false;
		}
		tClientFile file;
		// The name is cut to at most MAX_CLIENT_FILE_NAME characters, and the hash is taken from
		// the cut name.
		file.m_strName.assign(szSrc, strnlen(szSrc, MAX_CLIENT_FILE_NAME));
		file.m_strHash = ClientFiles::HashName(file.m_strName);
		// Size and CRC are filled in only on the server side, where the real file is at hand.
		if (m_pManager->IsServerSide())
		{
			file.m_uiSize = (uint32)pStream->GetLength();
			file.m_uiCRC = ClientFiles::GetCRC(pStream);
		}
		pStream->Release();
		m_ClientFiles.push_back(std::move(file));
		return true;
	}

	// Withdraws everything this resource had published, then copies each client file to a path
	// built from the resource name and the file's hash. A file is published only when its
	// destination could be created and the copy succeeded.
	void CResource::PublishClientFiles()
	{
		CPublishedFiles& published = m_pManager->GetPublishedFiles();
		published.Withdraw(m_strName);
		CFileSystem* pFileSystem = m_pManager->GetFileSystem();
		if (!pFileSystem)
			return;
		for (const tClientFile& file : m_ClientFiles)
		{
			Stream* pDestination = pFileSystem->Create(CPublishedFiles::GetFilePath(m_strName, file.m_strHash).c_str());
			if (!pDestination)
				continue;
			// The entry's name may have been cut: the copy comes from the name
			// as kept, like the hash.
			bool bCopied = true;
			if (Stream* pSource = OpenFile(file.m_strName.c_str(), false))
			{
				bCopied = ClientFiles::Copy(pSource, pDestination);
				pSource->Release();
			}
			// In place only once all of it is on the disk.
			if (CReplacingFileStream* pSaving = dynamic_cast<CReplacingFileStream*>(pDestination))
				bCopied = pSaving->Commit() && bCopied;
			pDestination->Release();
			// A copy cut short (disk full) is not served half-written.
			if (bCopied)
				published.Add(m_strName, file.m_strHash);
		}
	}

	// Writes in order: the name, the client script count, then for each script its language byte,
	// file name, length and bytes; then the client file count, and for each file its name, hash,
	// size and CRC. The bResult guards stop at the first failed write, and a length of 0 skips
	// Write.
	bool CResource::WriteClientInfo(Stream* pStream) const
	{
		CBinaryWriter writer(pStream);
		bool bResult = writer.WriteString(m_strName) && writer.WriteUInt32((uint32)m_ClientScripts.size());
		for (size_t i = 0; bResult && i < m_ClientScripts.size(); i++)
		{
			const tScript& script = m_ClientScripts[i];
			size_t length = script.m_pData ? script.m_pData->size() : 0;
			bResult = writer.WriteUInt8((uint8)script.m_uiLanguage) && writer.WriteString(script.m_strFileName) &&
				writer.WriteUInt32((uint32)length) && (length == 0 || writer.Write(script.m_pData->data(), length));
		}
		bResult = bResult && writer.WriteUInt32((uint32)m_ClientFiles.size());
		for (size_t i = 0; bResult && i < m_ClientFiles.size(); i++)
		{
			const tClientFile& file = m_ClientFiles[i];
			bResult = writer.WriteString(file.m_strName) && writer.WriteString(file.m_strHash) &&
				writer.WriteUInt32(file.m_uiSize) && writer.WriteUInt32(file.m_uiCRC);
		}
		return bResult;
	}

	// Every dependency must already be known to the manager; the first one missing fails the
	// description. Maps, scripts and files are then read in three passes, each stopping at the
	// first failure, so a failed description can leave the lists partly filled.
	bool CResource::LoadDescription()
	{
		const TChar* szName = m_strName.c_str();
		Stream* pStream = OpenFile("meta.xml", false);
		if (!pStream)
		{
			Context::LogError("unable to load meta.xml in resource %s!", szName);
			return false;
		}
		CElementChunk* pMeta = CElementChunk::Load(pStream);
		pStream->Release();
		if (!pMeta)
			return false;

		bool bResult = true;
		m_Dependencies.clear();
		for (size_t i = 0; bResult && i < pMeta->GetChildCount(); i++)
		{
			CChunk* pChild = pMeta->GetChild(i);
			if (!IsElement(pChild, "dependency"))
				continue;
			const TChar* szSrc = static_cast<CElementChunk*>(pChild)->Attribute("src");
			if (!szSrc || !m_pManager->FindResourceByName(szSrc))
			{
				Context::LogWarn("Unable to find dependency %s for resource %s!", szSrc ? szSrc : "", szName);
				bResult = false;
			}
			else
				m_Dependencies.push_back(szSrc);
		}

		// The old lists go only after the dependencies are read, so a reload replaces them
		// completely.
		ClearScripts();
		m_ClientFiles.clear();
		// Every map of a list comes before every script of that list.
		for (size_t i = 0; bResult && i < pMeta->GetChildCount(); i++)
			if (IsElement(pMeta->GetChild(i), "map"))
				bResult = ReadScriptElement(static_cast<CElementChunk*>(pMeta->GetChild(i)), true);
		for (size_t i = 0; bResult && i < pMeta->GetChildCount(); i++)
			if (IsElement(pMeta->GetChild(i), "script"))
				bResult = ReadScriptElement(static_cast<CElementChunk*>(pMeta->GetChild(i)), false);
		for (size_t i = 0; bResult && i < pMeta->GetChildCount(); i++)
			if (IsElement(pMeta->GetChild(i), "file"))
				bResult = ReadFileElement(static_cast<CElementChunk*>(pMeta->GetChild(i)));
		if (bResult && m_pManager->IsServerSide())
			PublishClientFiles();
		delete pMeta;
		return bResult;
	}

	// Returns the slot of a VM language. Maps and unknown languages have no slot and get null.
	CScriptEnvironment** CResource::GetEnvironmentSlot(uint32 uiLanguage)
	{
		switch (uiLanguage)
		{
		case SCRIPT_LANGUAGE_LUA:
			return &m_pLuaEnvironment;
		case SCRIPT_LANGUAGE_JAVASCRIPT:
			return &m_pJSEnvironment;
		case SCRIPT_LANGUAGE_SQUIRREL:
			return &m_pSquirrelEnvironment;
		default:
			return nullptr;
		}
	}

	// Each slot is cleared before Destroy is called, so the resource no longer points at an
	// environment while it is being destroyed.
	void CResource::DestroyEnvironments()
	{
		for (uint32 uiLanguage : { SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_JAVASCRIPT, SCRIPT_LANGUAGE_SQUIRREL })
		{
			CScriptEnvironment** ppEnvironment = GetEnvironmentSlot(uiLanguage);
			CScriptEnvironment* pEnvironment = *ppEnvironment;
			*ppEnvironment = nullptr;
			if (pEnvironment)
				pEnvironment->Destroy();
		}
	}

	// m_bTearingDown is true only while the manager's removals and the environments' destruction
	// run. Closing the archive makes the next LoadFileSystem read it again.
	void CResource::Teardown()
	{
		m_bTearingDown = true;
		m_pManager->RemoveThingsAssociatedWithResource(this);
		m_pManager->RemoveResourceRegistrations(this);
		DestroyEnvironments();
		m_bStarted = false;
		m_bTearingDown = false;
		CloseArchive();
	}

	bool CResource::StartDependencies()
	{
		// Looked up again by name: a scan may have dropped one from the table
		// since the description was read. A dependency that is starting itself
		// is further up this chain: skipping it ends cycles. The names are
		// copied: starting may rescan.
		std::vector<TString> names = m_Dependencies;
		for (const TString& strName : names)
		{
			Strong<CResource> pDependency(m_pManager->FindResourceByName(strName.c_str()));
			if (!pDependency)
			{
				Context::LogWarn("Unable to find dependency %s for resource %s!", strName.c_str(), m_strName.c_str());
				return false;
			}
			if (pDependency->IsStarting() || pDependency->IsStarted())
				continue;
			// The first dependency that fails to start fails this resource; dependencies already
			// started stay running.
			if (!pDependency->Start())
				return false;
		}
		return true;
	}

	bool CResource::CreateEnvironments(const std::vector<tScript>& scripts)
	{
		// Only the languages the scripts use, in the order Lua, JavaScript,
		// Squirrel: an environment costs memory in its VM (a JavaScript one a
		// whole global), which a resource without scripts in that language
		// would pay for nothing.
		static const struct { uint32 m_uiLanguage; const TChar* m_szVM; } rgLanguages[] = {
			{ SCRIPT_LANGUAGE_LUA, "Lua" },
			{ SCRIPT_LANGUAGE_JAVASCRIPT, "SpiderMonkey" },
			{ SCRIPT_LANGUAGE_SQUIRREL, "Squirrel" },
		};
		CScripting* pScripting = m_pManager->GetScripting();
		for (const auto& language : rgLanguages)
		{
			bool bUsed = false;
			for (const tScript& script : scripts)
				bUsed = bUsed || script.m_uiLanguage == language.m_uiLanguage;
			if (!bUsed)
				continue;
			CScriptingVM* pVM = pScripting ? pScripting->GetVM(language.m_szVM) : nullptr;
			// Each environment is named after the resource. On a failure, the environments already
			// made stay in their slots, and FailStart's teardown destroys them.
			CScriptEnvironment* pEnvironment = pVM ? pVM->CreateEnvironment(m_strName.c_str()) : nullptr;
			if (!pEnvironment)
			{
				Context::LogError("START: No %s environment for resource %s", language.m_szVM, m_strName.c_str());
				return false;
			}
			pEnvironment->SetResource(this);
			*GetEnvironmentSlot(language.m_uiLanguage) = pEnvironment;
		}
		return true;
	}

	// IsStarted is checked before each script, so the run ends once the resource is no longer
	// started. The memory stream reads the shared bytes in place, with read access only.
	bool CResource::RunScripts(const std::vector<tScript>& scripts)
	{
		for (const tScript& script : scripts)
		{
			if (!IsStarted())
				return false;
			const std::vector<uint8>& data = *script.m_pData;
			Strong<Stream> pStream = Strong<Stream>::Adopt(new CMemoryStream(const_cast<uint8*>(data.data()), data.size(),
				STREAM_ACCESS_READ));
			bool bResult = false;
			CScriptScope scope(this);
			if (script.m_uiLanguage == SCRIPT_LANGUAGE_MAP)
			{
				if (CElementChunk* pMap = CElementChunk::Load(pStream))
				{
					bResult = m_pManager->LoadMap(pMap, this);
					delete pMap;
				}
			}
			else if (CScriptEnvironment** ppEnvironment = GetEnvironmentSlot(script.m_uiLanguage))
			{
				// The script's errors name it by this: an archive's member is
				// named with the archive, so its resource shows too.
				TString strName = m_strFolderPath.empty() && !m_strArchivePath.empty()
					? JoinPath(m_strArchivePath, script.m_strFileName) : script.m_strFileName;
				bResult = *ppEnvironment && (*ppEnvironment)->DoFile(pStream, strName.c_str());
			}
			else
				Context::LogError("START: Script %s in resource %s has the unknown language '%s' (lua, javascript or squirrel)!",
					script.m_strFileName.c_str(), m_strName.c_str(), script.m_strLanguage.c_str());
			// The first script that fails, or a map that fails to load, ends the run.
			if (!bResult)
				return false;
		}
		return true;
	}

	// Still started: a forced stop fires the stop event and tears the resource down. Already
	// stopped: teardown only. The result is always false, so callers can return it directly.
	bool CResource::FailStart()
	{
		Context::LogError("START: Resource %s failed to load!", m_strName.c_str());
		if (IsStarted())
			StopByForce();
		else
			Teardown();
		m_bStarting = false;
		return false;
	}

	// Refuses re-entry, a running resource, a missing manager, and a resource that is no longer
	// the one the manager's table holds under its name.
	bool CResource::Start()
	{
		const TChar* szName = m_strName.c_str();
		Context::Log("START: Starting resource %s...", szName);
		if (m_bStarting)
			return Context::LogWarn("START: Resource %s already starting!", szName), false;
		if (IsStarted())
			return Context::LogWarn("START: Resource %s already running!", szName), false;
		if (!m_pManager)
			return false;
		// A resource the table let go of (its description failed, its folder
		// went) is never stopped by the manager again: it stays stopped.
		if (m_pManager->FindResourceByName(szName) != this)
			return Context::LogWarn("START: Resource %s is not loaded!", szName), false;

		// The strong reference keeps the resource alive if a dependency or one of its own scripts
		// drops it from the table during the start.
		Strong<CResource> pKeep(this);
		m_bStarting = true;
		if (!StartDependencies())
		{
			Context::LogError("START: Failed to start dependant resources for %s!", szName);
			m_bStarting = false;
			return false;
		}

		// Started from here on, so that a start failing from now is undone by a stop.
		m_bStarted = true;
		// Counted only once the dependencies have started.
		m_uiStartCount++;
		// A copy of the list (sharing the bytes): a script may rescan, which
		// reads the lists again.
		std::vector<tScript> scripts = m_pManager->IsServerSide() ? m_ServerScripts : m_ClientScripts;
		if (!CreateEnvironments(scripts) || !LoadFileSystem() || !RunScripts(scripts))
			return FailStart();

		bool bPrevented;
		{
			// Handlers may ask to stop this resource: that waits until the start ended.
			CScriptScope scope(this);
			bPrevented = m_pManager->TriggerResourceStart(this);
		}
		// A handler that prevents the start, or anything that stopped the resource during the
		// event, fails the start.
		if (bPrevented || !IsStarted())
			return FailStart();

		Context::Log("START: Resource %s started.", szName);
		m_bStarting = false;
		return true;
	}

	void CResource::StopByForce()
	{
		Context::Log("STOP: Stopping resource %s...", m_strName.c_str());
		StopNow(false, true);
	}

	// Fires the stop event with m_bStopping set, so calls to Stop or Restart made meanwhile are
	// refused. Unless bForce is set, a prevented stop leaves the resource running.
	bool CResource::StopNow(bool bRestarting, bool bForce)
	{
		const TChar* szName = m_strName.c_str();
		Strong<CResource> pKeep(this);
		m_bStopping = true;
		bool bPrevented = m_pManager->TriggerResourceStop(this, bRestarting);
		if (bPrevented && !bForce)
		{
			m_bStopping = false;
			Context::LogError("STOP: Resource %s failed to stop!", szName);
			return false;
		}
		Teardown();
		m_bStopping = false;
		Context::Log("STOP: Resource %s stopped.", szName);
		return true;
	}

	bool CResource::Stop(bool bRestarting)
	{
		const TChar* szName = m_strName.c_str();
		// A stop asked for while the resource is running its own script or starting is queued, and
		// true is returned at once.
		if (m_pManager && IsStarted() && !m_bStopping && (IsRunningScript() || m_bStarting))
		{
			// Its own code is on the stack: tearing the environment down now would
			// pull it from under the running script.
			m_pManager->QueueStop(this, false);
			return true;
		}
		Context::Log("STOP: Stopping resource %s...", szName);
		if (!IsStarted())
			return Context::LogWarn("STOP: Resource %s already stopped!", szName), false;
		if (m_bStopping)
			return Context::LogWarn("STOP: Resource %s already stopping!", szName), false;
		return StopNow(bRestarting, false);
	}

	void CResource::ForceStop()
	{
		// A resource that is not started is left alone; otherwise the stop cannot be prevented.
		if (!IsStarted())
			return;
		// A stop under way may yet be prevented: the forced one follows it.
		if (m_pManager && (IsRunningScript() || m_bStarting || m_bStopping))
		{
			m_pManager->QueueStop(this, false, true);
			return;
		}
		StopByForce();
	}

	// Restart stops with bRestarting set, so stop handlers can tell the two apart. It starts again
	// only if that stop went through.
	bool CResource::Restart()
	{
		// As with Stop: a restart asked for from the resource's own running code
		// waits for the next pass, and is logged when it happens.
		if (m_pManager && IsStarted() && !m_bStopping && (IsRunningScript() || m_bStarting))
		{
			m_pManager->QueueStop(this, true);
			return true;
		}
		Context::Log("RESTART: Restarting resource %s...", m_strName.c_str());
		if (!IsStarted() || m_bStopping)
			return false;
		// Keeps the resource alive between the stop and the new start.
		Strong<CResource> pKeep(this);
		if (!Stop(true))
			return false;
		return Start();
	}
}
