// Loading and unloading of native modules (shared libraries named by the
// `modules` element of the server configuration).
#include <cstring>
#include <dlfcn.h>
#include "Scripting/ModuleLoader.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHBF.h"

namespace Tavrin3D
{
	namespace
	{
		// dlsym, retrying with a leading underscore.
		void* FindSymbol(void* pLibrary, const TChar* szName)
		{
			if (void* pSymbol = dlsym(pLibrary, szName))
				return pSymbol;
			TString strDecorated = TString("_") + szName;
			return dlsym(pLibrary, strDecorated.c_str());
		}

		// The part of the source after its last '/' or '\'.
		const TChar* DisplayName(const TChar* szSource)
		{
			const TChar* szName = szSource;
			for (const TChar* p = szSource; *p; p++)
				if (*p == '/' || *p == '\\')
					szName = p + 1;
			return szName;
		}

		void ClearClassesOf(ReflectedNamespace* pNamespace)
		{
			for (ReflectedClass* pClass : pNamespace->m_Classes)
				pClass->Clear();
			for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
				ClearClassesOf(pChild);
		}

		// Deletes the entries of the list from `first` on.
		template<class T>
		void DeleteFrom(std::vector<T*>& list, size_t first)
		{
			for (size_t i = first; i < list.size(); i++)
				delete list[i];
			if (first < list.size())
				list.resize(first);
		}

		// What the registry holds before a module registers: the lists and the
		// class cache of every namespace, and the constants. A module can only
		// add to namespaces (and fill classes it made), so taking out what came
		// after the mark leaves the registry as it was: nothing of a module whose
		// registration failed stays for scripts to see or call.
		class CRegistryMark
		{
		public:
			explicit CRegistryMark(CScripting* pScripting) : m_pScripting(pScripting)
			{
				Note(&pScripting->m_Global);
				m_Constants = pScripting->m_pDefineHandlers ? pScripting->m_pDefineHandlers->GetCount() : 0;
			}

			void RollBack()
			{
				// Every class to go is cleared before any is freed (a class may
				// derive from another one that goes), as the registry does.
				for (const tNamespace& mark : m_Namespaces)
				{
					ReflectedNamespace* pNamespace = mark.m_pNamespace;
					for (size_t i = mark.m_Classes; i < pNamespace->m_Classes.size(); i++)
						pNamespace->m_Classes[i]->Clear();
					for (size_t i = mark.m_Namespaces; i < pNamespace->m_Namespaces.size(); i++)
						ClearClassesOf(pNamespace->m_Namespaces[i]);
				}
				// Children go before the parents that hold them in the mark's order.
				for (auto it = m_Namespaces.rbegin(); it != m_Namespaces.rend(); ++it)
				{
					ReflectedNamespace* pNamespace = it->m_pNamespace;
					DeleteFrom(pNamespace->m_Functions, it->m_Functions);
					DeleteFrom(pNamespace->m_Properties, it->m_Properties);
					DeleteFrom(pNamespace->m_Classes, it->m_Classes);
					DeleteFrom(pNamespace->m_Namespaces, it->m_Namespaces);
					pNamespace->m_pStreamClass = it->m_rgpCache[0];
					pNamespace->m_pMatrix4x4Class = it->m_rgpCache[1];
					pNamespace->m_pVec2Class = it->m_rgpCache[2];
					pNamespace->m_pVec3Class = it->m_rgpCache[3];
				}
				if (m_pScripting->m_pDefineHandlers)
					m_pScripting->m_pDefineHandlers->Truncate(m_Constants);
			}

		private:
			struct tNamespace
			{
				ReflectedNamespace* m_pNamespace;
				size_t m_Functions, m_Properties, m_Classes, m_Namespaces;
				ReflectedClass* m_rgpCache[4];
			};

			// The namespace, then its children.
			void Note(ReflectedNamespace* pNamespace)
			{
				m_Namespaces.push_back(tNamespace{pNamespace, pNamespace->m_Functions.size(), pNamespace->m_Properties.size(),
					pNamespace->m_Classes.size(), pNamespace->m_Namespaces.size(),
					{pNamespace->m_pStreamClass, pNamespace->m_pMatrix4x4Class, pNamespace->m_pVec2Class, pNamespace->m_pVec3Class}});
				for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
					Note(pChild);
			}

			CScripting* m_pScripting;
			std::vector<tNamespace> m_Namespaces;
			size_t m_Constants;
		};
	}

	CModuleLoader::CModuleLoader(CScripting* pScripting) : m_pScripting(pScripting)
	{
	}

	CModuleLoader::~CModuleLoader()
	{
		UnregisterModules();
		CloseModules();
	}

	void CModuleLoader::LoadModules(const CElementChunk* pModules)
	{
		if (!pModules)
			return;
		Context::Log("Loading modules...");

		// The walk starts at the first `module` child and takes every child after
		// it, whatever its name.
		size_t first = pModules->GetChildCount();
		for (size_t i = 0; i < pModules->GetChildCount(); i++)
		{
			CChunk* pChild = pModules->GetChild(i);
			if (pChild->GetType() == CHUNK_ELEMENT && pChild->GetName() == "module")
			{
				first = i;
				break;
			}
		}

		int iLoaded = 0, iTotal = 0, iFailed = 0;
		for (size_t i = first; i < pModules->GetChildCount(); i++)
		{
			CChunk* pChild = pModules->GetChild(i);
			if (pChild->GetType() != CHUNK_ELEMENT)
				continue;
			iTotal++;
			const TChar* szSource = static_cast<CElementChunk*>(pChild)->Attribute("src");
			if (!szSource)
			{
				Context::LogError("Error loading module: attribute src not defined!");
				iFailed++;
				continue;
			}
			if (LoadModule(szSource))
			{
				iLoaded++;
				Context::Log("Loaded module %s", szSource);
			}
			else
			{
				iFailed++;
				Context::LogError("Error loading module %s!", szSource);
			}
		}
		Context::LogMessage(iFailed ? LOGTYPE_WARN : LOGTYPE_INFO, "%i/%i Modules loaded, %i failed", iLoaded, iTotal, iFailed);
	}

	bool CModuleLoader::LoadModule(const TChar* szSource)
	{
		if (!szSource)
			return false;
		const TChar* szName = DisplayName(szSource);
		TString strFile = TString(szSource) + ".so";

		dlerror();
		void* pLibrary = dlopen(strFile.c_str(), RTLD_NOW);
		if (!pLibrary)
		{
			// The system loader's reason (no such file, a library or symbol the
			// module needs) goes on a line of its own, so the first line stays
			// what log readers know.
			const char* szReason = dlerror();
			Context::LogWarn("Module %s failed to load!", szName);
			Context::LogWarn("Module %s: %s", szName, szReason ? szReason : "no reason given");
			return false;
		}

		const TChar* const* ppModuleName = static_cast<const TChar* const*>(FindSymbol(pLibrary, "MODULE_NAME"));
		Interfaces::RegisterModuleProc pfnRegister =
			reinterpret_cast<Interfaces::RegisterModuleProc>(FindSymbol(pLibrary, "RegisterModule"));
		if (!pfnRegister)
		{
			Context::LogWarn("'RegisterModule' undefined in module %s!", szName);
			dlclose(pLibrary);
			return false;
		}

		CRegistryMark mark(m_pScripting);
		ReflectedNamespace* pNamespace = nullptr;
		if (ppModuleName && *ppModuleName && m_pScripting->m_pModule)
			pNamespace = m_pScripting->m_pModule->AddNamespace(*ppModuleName);

		// The last error belongs to the module during its registration.
		g_szError[0] = '\0';
		Interfaces::IModuleInterface* pInterface = CreateModuleInterface(m_pScripting);
		void* pRegistered = pfnRegister(pNamespace, pInterface);
		if (ModuleInterfaceHasError(pInterface))
		{
			Context::LogWarn("Module %s failed to register: %s", szName, g_szError);
			pInterface->Release();
			// Its namespace and whatever it registered before giving up go, in
			// every language (the VMs publish the registry later). An object it
			// made may still hold a destructor in the library: it stays mapped
			// until the others close, but is never unregistered.
			mark.RollBack();
			m_FailedLibraries.push_back(pLibrary);
			return false;
		}

		// The library file, wherever the loader found it, stays closed to scripts.
		Dl_info info;
		CFileSystem* pFileSystem = Context::Get() ? Context::Get()->GetFileSystem() : nullptr;
		if (pFileSystem && dladdr(reinterpret_cast<void*>(pfnRegister), &info) && info.dli_fname)
			pFileSystem->Withhold(info.dli_fname);

		m_Modules.push_back(tModule{pNamespace, pLibrary, pRegistered, false});
		pInterface->Release();
		return true;
	}

	void CModuleLoader::UnregisterModules()
	{
		for (tModule& module : m_Modules)
		{
			if (module.m_bUnregistered)
				continue;
			module.m_bUnregistered = true;
			Interfaces::UnregisterModuleProc pfnUnregister =
				reinterpret_cast<Interfaces::UnregisterModuleProc>(FindSymbol(module.m_pLibrary, "UnregisterModule"));
			if (pfnUnregister)
				pfnUnregister(module.m_pRegistered);
		}
	}

	void CModuleLoader::CloseModules()
	{
		UnregisterModules();
		for (tModule& module : m_Modules)
			dlclose(module.m_pLibrary);
		m_Modules.clear();
		for (void* pLibrary : m_FailedLibraries)
			dlclose(pLibrary);
		m_FailedLibraries.clear();
	}
}
