#pragma once
// The engine side of native modules: the loader that opens the libraries named
// by the configuration, and the views through which modules see engine objects
// (the interfaces of Engine/TavrinModule.h).
#include <vector>
#include "Engine/TavrinNative.h"
#include "Engine/TavrinModule.h"

namespace Tavrin3D
{
	class CElementChunk;

	// A module interface object for the scripting root: count 1, no namespace,
	// error flag clear. Also installs the runner of module natives.
	Interfaces::IModuleInterface* CreateModuleInterface(CScripting* pScripting);
	// Whether the module called SetError on this module interface.
	bool ModuleInterfaceHasError(Interfaces::IModuleInterface* pInterface);

	// The module views of engine objects, each with one new reference (null for a
	// null object). One view exists per object at a time.
	Interfaces::IArgument* GetArgumentInterface(CArgument* pArgument);
	Interfaces::IBaseObject* GetBaseObjectInterface(CBaseObject* pObject);
	Interfaces::IReflectedNamespace* GetNamespaceInterface(ReflectedNamespace* pNamespace);
	Interfaces::IReflectedClass* GetClassInterface(ReflectedClass* pClass);

	// Runs a module native through a view of the call state made for that call.
	bool CallModuleNative(ModuleNativeFunction pfnNative, CNativeState* pState, int argc, void* pUser);

	// The native modules of one server, in load order. Loading and unloading run
	// on the main thread.
	class CModuleLoader
	{
	public:
		explicit CModuleLoader(CScripting* pScripting);
		// Unregisters and closes whatever is still loaded.
		~CModuleLoader();
		CModuleLoader(const CModuleLoader&) = delete;
		CModuleLoader& operator=(const CModuleLoader&) = delete;

		// Loads every module of the configuration's `modules` element (null: none)
		// and logs the summary. The script VMs define their classes afterwards.
		void LoadModules(const CElementChunk* pModules);
		// Loads one module: `szSource` without the ".so" suffix. False (with the
		// warning logged) when it cannot be kept; a library whose registration
		// failed stays open until CloseModules, since it may have registered
		// natives before failing.
		bool LoadModule(const TChar* szSource);

		// Calls each module's UnregisterModule, in load order, once. Run it while
		// the registry and the script VMs still exist.
		void UnregisterModules();
		// Closes every library, in load order. Run it once nothing can call into a
		// module any more (after the registry and the VMs are gone): module natives,
		// callables and object destructors point into these libraries.
		void CloseModules();

		size_t GetCount() const { return m_Modules.size(); }

	private:
		struct tModule
		{
			ReflectedNamespace* m_pNamespace;
			void* m_pLibrary;
			void* m_pRegistered;
			bool m_bUnregistered;
		};

		CScripting* m_pScripting;
		std::vector<tModule> m_Modules;
		// Libraries whose registration failed, kept open until CloseModules.
		std::vector<void*> m_FailedLibraries;
	};
}
