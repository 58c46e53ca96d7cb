// Loading and unloading of native modules (shared libraries named by the
// `modules` element of the server configuration).
#include <cstring>
#include <dlfcn.h>
#include "Scripting/ModuleLoader.h"
#include "Engine/ReflectionMark.h"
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

		// The registry and the constants before a module registers: a module
		// whose registration fails is taken back out to them, so nothing of it
		// stays for scripts to see or call.
		class CRegistryMark
		{
		public:
			explicit CRegistryMark(CScripting* pScripting)
				: m_pScripting(pScripting), m_Reflection(&pScripting->m_Global),
				  m_Constants(pScripting->m_pDefineHandlers ? pScripting->m_pDefineHandlers->GetCount() : 0)
			{
			}

			void RollBack()
			{
				m_Reflection.RollBack();
				if (m_pScripting->m_pDefineHandlers)
					m_pScripting->m_pDefineHandlers->Truncate(m_Constants);
			}

		private:
			CScripting* m_pScripting;
			CReflectionMark m_Reflection;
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
