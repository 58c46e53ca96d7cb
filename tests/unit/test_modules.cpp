// Native modules: loading through the loader, natives called from Lua, the
// module interfaces, and the failure paths (missing file, missing entry point,
// failed registration).
#include "ScriptAPITest.h"
#include "Scripting/ModuleLoader.h"
#include "Engine/TavrinDefines.h"
#include "Engine/TavrinHBF.h"

using namespace Tavrin3D;
using namespace Tavrin3D::Interfaces;

namespace
{
	// Set when the tests are built. Module paths are given without an extension, and the loader's
	// error below shows ".so" appended.
	const std::string g_strModuleDir = TAVRIN_TEST_MODULE_DIR;

	class ModuleTest : public ScriptAPITest::CScriptAPITest
	{
	protected:
		// The base fixture defines the classes once; modules register before that,
		// so this fixture builds its own manager with the module loaded first.
		void SetUp() override
		{
			ScriptAPITest::CScriptAPITest::SetUp();
			delete m_pManager;
			m_pManager = new CResourceMgr(m_pContext);
			m_pManager->SetServerSide(true);
			CScripting* pScripting = m_pManager->GetScripting();
			// Records are registered on the new manager's scripting before any module loads or
			// classes are defined.
			RegisterRecord(pScripting);
			ASSERT_NE(nullptr, CLuaScripting::Create(pScripting));
			// Tied to this manager's scripting. TearDown unregisters the modules before deleting
			// the manager and deletes the loader only afterwards.
			m_pLoader = new CModuleLoader(pScripting);
		}

		void TearDown() override
		{
			// The same order as the server: unregister, drop the registry, close.
			m_pLoader->UnregisterModules();
			delete m_pManager;
			m_pManager = nullptr;
			delete m_pLoader;
			// The runner of module natives is process-wide; other tests start without one.
			ScriptFunction::SetModuleNativeCaller(nullptr);
			ScriptAPITest::CScriptAPITest::TearDown();
		}

		// Loads the modules given as the configuration's `modules` element.
		void LoadConfig(const std::string& xml)
		{
			// The same mutable copy as elsewhere: the memory stream is built over a char pointer,
			// and the copy outlives the XML load.
			std::string copy = xml;
			Strong<CMemoryStream> pStream = Strong<CMemoryStream>::Adopt(new CMemoryStream(&copy[0], copy.size(), STREAM_ACCESS_READ));
			std::unique_ptr<CElementChunk> pRoot(CElementChunk::LoadXML(pStream));
			ASSERT_TRUE(pRoot);
			// Modules register their namespaces, functions and classes here, before
			// DefineAllClasses, so their registrations are among the classes defined.
			m_pLoader->LoadModules(pRoot.get());
			ASSERT_TRUE(m_pManager->GetScripting()->DefineAllClasses());
		}

		CModuleLoader* m_pLoader = nullptr;
	};

	TEST_F(ModuleTest, LoadedModuleNativesRunFromLua)
	{
		LoadConfig("<modules><module src=\"" + g_strModuleDir + "/test_module\"/></modules>");
		// Counts only modules that loaded and registered.
		EXPECT_EQ(1u, m_pLoader->GetCount());
		EXPECT_NE(std::string::npos, Logged().find("test module registered"));
		EXPECT_NE(std::string::npos, Logged().find("Loaded module " + g_strModuleDir + "/test_module"));
		EXPECT_NE(std::string::npos, Logged().find("1/1 Modules loaded, 0 failed"));
		EXPECT_EQ(std::string::npos, Logged().find("duplicate function refused"));

		CResource* pResource = StartResource("mods");
		ASSERT_NE(nullptr, pResource) << Logged();
		EXPECT_EQ("5", Record1(pResource, "record(module.testmod.add(2, 3))"));
		// "dup" was registered twice: both records are kept and the later one is what scripts see.
		EXPECT_EQ("2", Record1(pResource, "record(module.testmod.dup())"));
		// A second result is refused: only the first value arrives.
		EXPECT_EQ("1", Record1(pResource, "record(module.testmod.twice())"));
		// The module returns 4000000000 as an unsigned 32-bit value, and scripts see the same bits
		// as signed: 4000000000 - 2^32 = -294967296.
		EXPECT_EQ("-294967296", Record1(pResource, "record(module.testmod.big())"));
		// try hands back the error text the native set, so the failure reaches the script as text.
		EXPECT_EQ("module failure 42", Record1(pResource, "record(try(module.testmod.fail))"));
		// A failed Check* raises the call-state text as the script error.
		EXPECT_EQ("Expected integer for argument 2", Record1(pResource, "record(try(module.testmod.add, 1, {}))"));
		// argc counts every argument passed, here three.
		EXPECT_EQ("3", Record1(pResource, "record(module.testmod.argc(1, 2, 3))"));
		EXPECT_EQ("42", Record1(pResource, "record(TESTMODULE_ANSWER)"));

		// UnregisterModule runs once, however often unregistering is asked for.
		m_pLoader->UnregisterModules();
		// The second call must do nothing, which the search below checks by finding only one
		// unregister line.
		m_pLoader->UnregisterModules();
		std::string log = Logged();
		size_t first = log.find("test module unregistered");
		ASSERT_NE(std::string::npos, first);
		// The search starts just past the first match, so any second line would be found.
		EXPECT_EQ(std::string::npos, log.find("test module unregistered", first + 1));
	}

	TEST_F(ModuleTest, CallablesObjectsAndDestructors)
	{
		LoadConfig("<modules><module src=\"" + g_strModuleDir + "/test_module\"/></modules>");
		CResource* pResource = StartResource("mods");
		ASSERT_NE(nullptr, pResource) << Logged();
		// A callable made by the module, called from Lua with three arguments.
		EXPECT_EQ("3003", Record1(pResource, "local f = module.testmod.makeAdder() record(f(1, 2, 9))"));
		// The module calls a script function through IFunction.
		EXPECT_EQ("14", Record1(pResource, "record(module.testmod.callWith(function(x) return x * 2 end, 7))"));
		// Objects of a module class keep private state; the destructor runs once.
		EXPECT_EQ("6 7", Record1(pResource,
			"local c = module.testmod.Counter(5) record(c:next(), c:next())"));
		// The later toString replaced the earlier one.
		EXPECT_EQ("Counter(3) Counter(3)", Record1(pResource,
			"local c = module.testmod.Counter(3) record(reflection.tostring(c), tostring(c))"));
		// Two collections run so that both Counter objects made above are finalized. Their
		// destructors bring the count to 2.
		EXPECT_TRUE(Run(pResource, "collectgarbage() collectgarbage()"));
		EXPECT_EQ("2", Record1(pResource, "record(module.testmod.destroyed())"));
	}

	TEST_F(ModuleTest, FailuresAreReportedAndSkipped)
	{
		// There are five entries in this order: a missing library, one without the entry point,
		// one whose registration fails, one without src, and the working module.
		LoadConfig("<modules>"
			"<module src=\"" + g_strModuleDir + "/no_such_module\"/>"
			"<module src=\"" + g_strModuleDir + "/test_module_noentry\"/>"
			"<module src=\"" + g_strModuleDir + "/test_module_failing\"/>"
			"<module/>"
			"<module src=\"" + g_strModuleDir + "/test_module\"/>"
			"</modules>");
		std::string log = Logged();
		// Only the file name is used in the failure line, while the full path appears in the
		// "Error loading module" lines.
		EXPECT_NE(std::string::npos, log.find("Module no_such_module failed to load!")) << log;
		// The system loader's reason follows.
		EXPECT_NE(std::string::npos, log.find("Module no_such_module: " + g_strModuleDir
			+ "/no_such_module.so: cannot open shared object file")) << log;
		// A module without the entry point is reported by name only, with no "Error loading
		// module" line checked.
		EXPECT_NE(std::string::npos, log.find("'RegisterModule' undefined in module test_module_noentry!"));
		EXPECT_NE(std::string::npos, log.find("Module test_module_failing failed to register: refusing to register"));
		EXPECT_NE(std::string::npos, log.find("Error loading module: attribute src not defined!"));
		EXPECT_NE(std::string::npos, log.find("Error loading module " + g_strModuleDir + "/no_such_module!"));
		EXPECT_NE(std::string::npos, log.find("Error loading module " + g_strModuleDir + "/test_module_failing!"));
		// The element without src counts among the five and the four failures.
		EXPECT_NE(std::string::npos, log.find("1/5 Modules loaded, 4 failed"));
		// Only the working module is kept; it still works.
		EXPECT_EQ(1u, m_pLoader->GetCount());
		CResource* pResource = StartResource("mods");
		ASSERT_NE(nullptr, pResource);
		EXPECT_EQ("5", Record1(pResource, "record(module.testmod.add(2, 3))"));
		// What the failed module registered before giving up is gone again:
		// its namespace, functions, property, classes and constant.
		EXPECT_EQ("nil nil nil nil nil nil", Record1(pResource,
			"record(tostring(module.failmod), tostring(leftoverFunction), tostring(leftoverProperty),"
			" tostring(leftovers), tostring(LeftoverClass), tostring(LEFTOVER_CONSTANT))"));
		// The namespace it had by MODULE_NAME went with it; the working module,
		// of the same name, made its own.
		EXPECT_NE("nil", Record1(pResource, "record(tostring(module.testmodule))"));
	}

	TEST_F(ModuleTest, NoModulesElementAndEmptyElement)
	{
		// A null element is skipped entirely, with not even the "Loading modules..." header
		// logged.
		m_pLoader->LoadModules(nullptr);
		EXPECT_EQ(std::string::npos, Logged().find("Loading modules..."));
		LoadConfig("<modules/>");
		// An empty element still logs the totals, with zero modules.
		EXPECT_NE(std::string::npos, Logged().find("0/0 Modules loaded, 0 failed"));
	}

	// The interfaces directly, without a library.
	TEST_F(ModuleTest, ModuleInterfaceRules)
	{
		IModuleInterface* pModule = CreateModuleInterface(m_pManager->GetScripting());
		unsigned uiMajor = 0, uiMinor = 0;
		// The result is RESULT_NO even though both numbers are filled in, as 1.1.
		EXPECT_EQ(RESULT_NO, pModule->GetAPIVersion(uiMajor, uiMinor));
		EXPECT_EQ(1u, uiMajor);
		EXPECT_EQ(1u, uiMinor);
		EXPECT_EQ(RESULT_NULL_POINTER, pModule->SetInternalName(nullptr));
		EXPECT_EQ(RESULT_OK, pModule->SetInternalName("direct"));
		// A second name is refused once one is set, and the reason is kept for GetError.
		EXPECT_EQ(RESULT_FAILED, pModule->SetInternalName("again"));
		EXPECT_STREQ("Module already registered", pModule->GetError());
		// Level 7 is out of range, and nothing reaches the log.
		EXPECT_EQ(RESULT_OUT_OF_RANGE, pModule->Log(7, "never logged"));
		EXPECT_EQ(std::string::npos, Logged().find("never logged"));
		EXPECT_EQ(RESULT_NULL_POINTER, pModule->Log(3, nullptr));
		void* p = nullptr;
		// Streams cannot be created through CreateInstance, and the output stays null.
		EXPECT_EQ(RESULT_NOT_FOUND, pModule->CreateInstance(ID_Stream, &p));
		EXPECT_EQ(nullptr, p);
		EXPECT_EQ(RESULT_NULL_POINTER, pModule->GetInterface(ID_ModuleInterface, nullptr));
		EXPECT_EQ(RESULT_NOT_FOUND, pModule->GetInterface(ID_Array, &p));

		IReflectedNamespace* pNamespace = nullptr;
		ASSERT_EQ(RESULT_OK, pModule->GetNamespace(&pNamespace));
		IReflectedNamespace* pChild = nullptr;
		EXPECT_EQ(RESULT_NOT_FOUND, pNamespace->GetNamespace("missing", &pChild));
		// A failed namespace lookup leaves its message in the global g_szError.
		EXPECT_STREQ("Namespace missing not found.", g_szError);
		// Creates the child and hands it back with a reference the test must release.
		EXPECT_EQ(RESULT_OK, pNamespace->AddNamespace("missing", &pChild));
		pChild->Release();
		// A function without a native is refused.
		EXPECT_EQ(RESULT_NULL_POINTER, pNamespace->RegisterFunction("f", "", nullptr, nullptr));

		IReflectedClass* pBase = nullptr;
		IReflectedClass* pDerived = nullptr;
		IReflectedClass* pOther = nullptr;
		ASSERT_EQ(RESULT_OK, pNamespace->NewClass(&pBase, "Base", nullptr));
		ASSERT_EQ(RESULT_OK, pNamespace->NewClass(&pDerived, "Derived", pBase));
		ASSERT_EQ(RESULT_OK, pNamespace->NewClass(&pOther, "Other", nullptr));
		IBaseObject* pObject = nullptr;
		ASSERT_EQ(RESULT_OK, pModule->CreateInstance(ID_BaseObject, reinterpret_cast<void**>(&pObject)));
		// A new object has no class, so it is not a Base.
		EXPECT_EQ(RESULT_NO, pObject->IsA(pBase));
		pObject->AssignClass(pDerived);
		// Derived was made with Base as parent, so IsA follows the parent link. Other is
		// unrelated.
		EXPECT_EQ(RESULT_OK, pObject->IsA(pBase));
		EXPECT_EQ(RESULT_NO, pObject->IsA(pOther));
		EXPECT_EQ(RESULT_NULL_POINTER, pObject->IsA(nullptr));
		IReflectedClass* pClass = nullptr;
		// The class handed back carries a reference, released below.
		EXPECT_EQ(RESULT_OK, pObject->GetReflectedClass(&pClass));
		EXPECT_EQ(pDerived, pClass);
		pClass->Release();
		pObject->Release();
		pBase->Release();
		pDerived->Release();
		pOther->Release();
		pNamespace->Release();
		pModule->Release();
	}

	// Module registrations append like the registry's own: a name given twice keeps both records.
	TEST_F(ModuleTest, RegistrationsKeepEveryRecord)
	{
		IModuleInterface* pModule = CreateModuleInterface(m_pManager->GetScripting());
		ASSERT_EQ(RESULT_OK, pModule->SetInternalName("twice"));
		IReflectedNamespace* pNamespace = nullptr;
		ASSERT_EQ(RESULT_OK, pModule->GetNamespace(&pNamespace));
		// A native that accepts any call, shared by every registration here.
		ModuleNative pfnNative = [](INativeState*, int, void*) { return true; };
		IReflectedClass* pFirst = nullptr;
		IReflectedClass* pSecond = nullptr;
		ASSERT_EQ(RESULT_OK, pNamespace->NewClass(&pFirst, "Thing", nullptr));
		// There are nine registrations, each name given twice, and every one must succeed.
		// Duplicates are appended, not refused.
		const Result results[] = {
			pNamespace->RegisterFunction("f", "", pfnNative, nullptr),
			pNamespace->RegisterFunction("f", "i", pfnNative, nullptr),
			pNamespace->AddProperty(nullptr, "p", ARGUMENT_INTEGER, pfnNative, nullptr),
			pNamespace->AddProperty(nullptr, "p", ARGUMENT_INTEGER, pfnNative, pfnNative),
			pNamespace->NewClass(&pSecond, "Thing", nullptr),
			pFirst->RegisterFunction("m", "t", pfnNative, nullptr),
			pFirst->RegisterFunction("m", "ti", pfnNative, nullptr),
			pFirst->AddProperty(nullptr, "q", ARGUMENT_STRING, pfnNative, nullptr),
			pFirst->AddProperty(nullptr, "q", ARGUMENT_STRING, pfnNative, nullptr),
		};
		for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); i++)
			EXPECT_EQ(RESULT_OK, results[i]) << "registration " << i;

		ReflectedNamespace* pRecords = nullptr;
		// Looks the module's records up by the name given to SetInternalName.
		for (ReflectedNamespace* pChild : m_pManager->GetScripting()->m_pModule->m_Namespaces)
			if (pChild->GetName() && std::string(pChild->GetName()) == "twice")
				pRecords = pChild;
		ASSERT_NE(nullptr, pRecords);
		// Both "f" records and both "p" records are kept side by side.
		EXPECT_EQ(2u, pRecords->m_Functions.size());
		EXPECT_EQ(2u, pRecords->m_Properties.size());
		ASSERT_EQ(2u, pRecords->m_Classes.size());
		ASSERT_NE(nullptr, pSecond);
		// The second NewClass of "Thing" made a separate class object.
		EXPECT_NE(pFirst, pSecond);
		// The methods and properties registered on pFirst land on the first "Thing" record, two of
		// each.
		EXPECT_EQ(2u, pRecords->m_Classes[0]->m_Methods.size());
		EXPECT_EQ(2u, pRecords->m_Classes[0]->m_Properties.size());
		// The duplicate records do not stop the classes from being defined.
		EXPECT_TRUE(m_pManager->GetScripting()->DefineAllClasses());

		pSecond->Release();
		pFirst->Release();
		pNamespace->Release();
		pModule->Release();
	}

	TEST_F(ModuleTest, ArgumentViewsShareTheirValues)
	{
		IModuleInterface* pModule = CreateModuleInterface(m_pManager->GetScripting());
		IArgumentFactory* pFactory = nullptr;
		ASSERT_EQ(RESULT_OK, pModule->CreateInstance(ID_ArgumentFactory, reinterpret_cast<void**>(&pFactory)));

		IArgument* pValue = nullptr;
		EXPECT_EQ(RESULT_NULL_POINTER, pFactory->CreateStringZ(&pValue, nullptr));
		// Vector4D values are not supported, and the output stays null.
		EXPECT_EQ(RESULT_NOT_SUPPORTED, pFactory->CreateVector4D(&pValue, 1, 2, 3, 4));
		EXPECT_EQ(nullptr, pValue);
		ASSERT_EQ(RESULT_OK, pFactory->CreateUndefined(&pValue));
		EXPECT_TRUE(pValue->IsNull());
		pValue->Release();
		ASSERT_EQ(RESULT_OK, pFactory->CreateBoolean(&pValue, true));
		// A true boolean reads as RESULT_OK.
		EXPECT_EQ(RESULT_OK, pValue->ToBoolean());
		const char* pText = nullptr;
		size_t length = 0;
		// A read of the wrong kind fails without touching the output.
		EXPECT_EQ(RESULT_FAILED, pValue->ToString(&pText, &length));
		EXPECT_EQ(nullptr, pText);
		pValue->Release();

		// Object reads of a value that holds no object of the class give -5; a
		// function value without callable serves no function view.
		IBaseObject* pObjectOut = reinterpret_cast<IBaseObject*>(1);
		ASSERT_EQ(RESULT_OK, pFactory->CreateInt32(&pValue, 3));
		EXPECT_EQ(RESULT_NOT_FOUND, pValue->ToObject(&pObjectOut, nullptr));
		// The int value holds no object, so ToObject fails and clears the output.
		EXPECT_EQ(nullptr, pObjectOut);
		pValue->Release();
		// A function argument created without a callable behind it.
		Strong<CArgument> pEmptyFunction = Strong<CArgument>::Adopt(CArgument::Create(ARGUMENT_FUNCTION));
		pValue = GetArgumentInterface(pEmptyFunction);
		IFunction* pFunctionOut = reinterpret_cast<IFunction*>(1);
		EXPECT_EQ(RESULT_NOT_FOUND, pValue->GetInterface(ID_Function, reinterpret_cast<void**>(&pFunctionOut)));
		// GetInterface leaves the output as it was when it fails, whereas ToFunction below clears
		// it and returns RESULT_ALREADY_RETURNED.
		EXPECT_EQ(reinterpret_cast<IFunction*>(1), pFunctionOut);
		EXPECT_EQ(RESULT_ALREADY_RETURNED, pValue->ToFunction(&pFunctionOut));
		EXPECT_EQ(nullptr, pFunctionOut);
		pValue->Release();

		// A list stored with Set is shared, not copied.
		IArgument* pMapArgument = nullptr;
		IArgument* pListArgument = nullptr;
		ASSERT_EQ(RESULT_OK, pFactory->CreateDictionary(&pMapArgument));
		ASSERT_EQ(RESULT_OK, pFactory->CreateArray(&pListArgument));
		IDictionary* pMap = nullptr;
		IArray* pList = nullptr;
		ASSERT_EQ(RESULT_OK, pMapArgument->GetInterface(ID_Dictionary, reinterpret_cast<void**>(&pMap)));
		ASSERT_EQ(RESULT_OK, pListArgument->GetInterface(ID_Array, reinterpret_cast<void**>(&pList)));
		// An array has no dictionary view. pMap must keep the view fetched above, since the lines
		// below still use it.
		EXPECT_EQ(RESULT_NOT_FOUND, pListArgument->GetInterface(ID_Dictionary, reinterpret_cast<void**>(&pMap)));
		EXPECT_EQ(RESULT_OK, pMap->Set("list", pListArgument));
		EXPECT_EQ(RESULT_NULL_POINTER, pMap->Set(nullptr, pListArgument));
		// Storing a dictionary inside itself is refused.
		EXPECT_EQ(RESULT_FAILED, pMap->Set("self", pMapArgument));
		IArgument* pNumber = nullptr;
		pFactory->CreateInt32(&pNumber, 7);
		// The same argument is inserted three times, making three elements.
		pList->Insert(pNumber);
		pList->Insert(pNumber);
		pList->Insert(pNumber);
		pNumber->Release();
		IArgument* pStored = nullptr;
		ASSERT_EQ(RESULT_OK, pMap->Get("list", &pStored));
		// Get hands back the very argument that was stored, so the map and pList share one list.
		EXPECT_EQ(pListArgument, pStored);
		pStored->Release();
		EXPECT_EQ(3u, pList->GetCount());
		IArgument* pElement = nullptr;
		// Index 3 is one past the last of the three elements.
		EXPECT_EQ(RESULT_OUT_OF_RANGE, pList->GetAt(3, &pElement));
		EXPECT_EQ(RESULT_OK, pList->Resize(5));
		EXPECT_EQ(0u, pList->GetCount());
		EXPECT_EQ(RESULT_NOT_FOUND, pMap->Remove("nothing"));
		// Removing an unknown key fails with not found, while the stored key is removed.
		EXPECT_EQ(RESULT_OK, pMap->Remove("list"));

		// The interface views are released before the arguments they were taken from.
		pList->Release();
		pMap->Release();
		pListArgument->Release();
		pMapArgument->Release();
		pFactory->Release();
		pModule->Release();
	}

	// The call-state view of one native call, driven directly.
	TEST_F(ModuleTest, NativeStateView)
	{
		// Three arguments: an int 5 at index 0, "text" at index 1 and the vector (1, 2) at index
		// 2.
		CArgumentArray arguments;
		arguments.AddNumber((int32)5);
		arguments.AddString("text");
		arguments.AddVector2D(CVector2D(1.0f, 2.0f));

		struct tCase
		{
			const char* m_szName;
			ModuleNative m_pfnNative;
			bool m_bResult;
			const char* m_szError;
			const char* m_szReturned;   // Describe() of the only result; "none" for none
		};
		const tCase cases[] = {
			{"argument range", [](INativeState* pState, int argc, void*) {
				IArgument* pArgument = reinterpret_cast<IArgument*>(1);
				// Index argc (3) is one past the end. The read must fail and set the output to
				// null.
				if (pState->GetArgument((size_t)argc, &pArgument) != RESULT_OUT_OF_RANGE || pArgument)
					return false;
				if (pState->GetArgument(0, nullptr) != RESULT_NULL_POINTER)
					return false;
				if (pState->GetArgument(1, &pArgument) != RESULT_OK || !pArgument->IsString())
					return false;
				pArgument->Release();
				return pState->ReturnInt32(argc) == RESULT_OK;
			}, true, "", "3"},
			{"second result refused", [](INativeState* pState, int, void*) {
				// Only the first Return is taken. Every later one, whatever its type, answers
				// RESULT_ALREADY_RETURNED.
				return pState->ReturnInt32(1) == RESULT_OK && pState->ReturnStringZ("x") == RESULT_ALREADY_RETURNED
					&& pState->ReturnVector4D(1, 2, 3, 4) == RESULT_ALREADY_RETURNED && pState->ReturnNull() == RESULT_ALREADY_RETURNED;
			}, true, "", "1"},
			{"unsupported and null", [](INativeState* pState, int, void*) {
				// Every return here fails, so the call succeeds with no result.
				return pState->ReturnVector4D(1, 2, 3, 4) == RESULT_NOT_SUPPORTED && pState->ReturnStringZ(nullptr) == RESULT_NULL_POINTER
					&& pState->Return(nullptr) == RESULT_NULL_POINTER && pState->ReturnMatrix4x4(nullptr) == RESULT_NULL_POINTER;
			}, true, "", "none"},
			{"unsigned 32 bits as they are", [](INativeState* pState, int, void*) {
				return pState->ReturnUInt32(4000000000u) == RESULT_OK;
			}, true, "", "-294967296"},
			{"typed reads", [](INativeState* pState, int, void*) {
				int i = 0;
				size_t length = 0;
				float x = 0, y = 0, z = 9, w = 9;
				// CheckString reports the text's length through its second parameter.
				const char* pText = pState->CheckString(1, &length);
				if (!pState->CheckInt32(0, i) || !pText || std::string(pText, length) != "text" || !pState->CheckVector2D(2, x, y))
					return false;
				// Vector4D reads are not supported: false, outputs and error untouched.
				if (pState->CheckVector4D(2, x, y, z, w) || z != 9 || w != 9)
					return false;
				// 5 + 1 + 2 = 8, returned as a double and described as "8".
				return pState->ReturnDouble(i + x + y) == RESULT_OK;
			}, true, "", "8"},
			{"type error", [](INativeState* pState, int, void*) {
				bool b = false;
				// Index 1 holds "text", not a boolean. The error numbers arguments from 1, so it
				// names argument 2.
				return pState->CheckBoolean(1, b);
			}, false, "Expected boolean for argument 2", "none"},
			{"formatted error", [](INativeState* pState, int argc, void*) {
				// The message is formatted printf-style, with argc 3.
				pState->SetError("%s has %d arguments", "call", argc);
				return false;
			}, false, "call has 3 arguments", "none"},
			{"no this", [](INativeState* pState, int, void*) {
				IBaseObject* pThis = nullptr;
				// No object was given to this state, so there is no 'this' to find.
				return pState->GetThis(nullptr, nullptr) == RESULT_NULL_POINTER && pState->GetThis(&pThis, nullptr) == RESULT_NOT_FOUND
					&& !pThis;
			}, true, "", "none"},
			{"object check", [](INativeState* pState, int, void*) {
				IBaseObject* pObject = reinterpret_cast<IBaseObject*>(1);
				// Index 0 holds the int 5. CheckObject fails, clears the output and names argument
				// 1.
				return pState->CheckObject(0, &pObject) || pObject;
			}, false, "Expected Instance for argument 1", "none"},

			{"stream check unsupported", [](INativeState* pState, int, void*) {
				IStream* pStream = reinterpret_cast<IStream*>(1);
				// CheckStream fails and clears the output, but unlike the type error it leaves no
				// error text.
				return !pState->CheckStream(1, &pStream) && !pStream;
			}, true, "", "none"},
		};
		for (const tCase& test : cases)
		{
			SCOPED_TRACE(test.m_szName);
			// Each case gets a fresh state, so errors and results do not carry over from one to
			// the next.
			CNativeState state(m_pManager->GetScripting(), nullptr, &arguments);
			EXPECT_EQ(test.m_bResult, CallModuleNative(test.m_pfnNative, &state, (int)arguments.GetCount(), nullptr));
			EXPECT_STREQ(test.m_szError, state.GetError());
			EXPECT_EQ(test.m_szReturned, ScriptAPITest::Describe(state.GetReturnArgument()));
			// Even when a native calls Return several times, at most one value is kept.
			EXPECT_LE(state.GetReturnValue().GetCount(), 1u);
		}

		// An object argument holding nothing fails CheckObject without error text.
		CArgumentArray empty;
		empty.AddAndOwn(new CArgumentObject(nullptr));
		CNativeState state(m_pManager->GetScripting(), nullptr, &empty);
		EXPECT_FALSE(CallModuleNative([](INativeState* pState, int, void*) {
			IBaseObject* pObject = reinterpret_cast<IBaseObject*>(1);
			return pState->CheckObject(0, &pObject) || pObject;
		}, &state, 1, nullptr));
		// Unlike a non-object argument, an object argument holding nothing fails without error
		// text.
		EXPECT_STREQ("", state.GetError());
	}

	// GetThis against the class hierarchy, object reads by class, destructors,
	// and module callables called through IFunction.
	TEST_F(ModuleTest, ThisObjectsAndCallables)
	{
		CScripting* pScripting = m_pManager->GetScripting();
		IModuleInterface* pModule = CreateModuleInterface(pScripting);
		ASSERT_EQ(RESULT_OK, pModule->SetInternalName("direct"));
		IReflectedNamespace* pNamespace = nullptr;
		ASSERT_EQ(RESULT_OK, pModule->GetNamespace(&pNamespace));
		IReflectedClass* pShape = nullptr;
		IReflectedClass* pCircle = nullptr;
		IReflectedClass* pOther = nullptr;
		ASSERT_EQ(RESULT_OK, pNamespace->NewClass(&pShape, "Shape", nullptr));
		ASSERT_EQ(RESULT_OK, pNamespace->NewClass(&pCircle, "Circle", pShape));
		ASSERT_EQ(RESULT_OK, pNamespace->NewClass(&pOther, "Other", nullptr));
		// IsA follows the parent link one way only: Circle is a Shape, but not the reverse.
		EXPECT_EQ(RESULT_OK, pCircle->IsA(pShape));
		EXPECT_EQ(RESULT_NO, pShape->IsA(pCircle));

		CBaseObject* pObject = new CBaseObject();
		IBaseObject* pView = GetBaseObjectInterface(pObject);
		// One view per object.
		IBaseObject* pAgain = GetBaseObjectInterface(pObject);
		EXPECT_EQ(pView, pAgain);
		pAgain->Release();
		pView->AssignClass(pCircle);

		struct tThisCall
		{
			IReflectedClass* m_pWanted;
			Result m_Result;
			IBaseObject* m_pSeen;
		};
		// Stores GetThis's result and the object seen in the tThisCall passed as pUser, and
		// releases the reference GetThis handed out.
		ModuleNative pfnThis = [](INativeState* pState, int, void* pUser) {
			tThisCall* pCall = static_cast<tThisCall*>(pUser);
			IBaseObject* pThis = nullptr;
			pCall->m_Result = pState->GetThis(&pThis, pCall->m_pWanted);
			pCall->m_pSeen = pThis;
			if (pThis)
				pThis->Release();
			return pCall->m_Result == RESULT_OK;
		};
		struct tThisCase
		{
			IReflectedClass* m_pWanted;
			Result m_Expected;
			const char* m_szError;
		};
		// A null class accepts any 'this', and Shape is accepted through Circle's parent. Other
		// fails with its name in the error text.
		const tThisCase thisCases[] = {
			{nullptr, RESULT_OK, ""},
			{pShape, RESULT_OK, ""},
			{pCircle, RESULT_OK, ""},
			{pOther, RESULT_FAILED, "Other expected for 'this'"},
		};
		CArgumentArray none;
		for (const tThisCase& test : thisCases)
		{
			SCOPED_TRACE(test.m_pWanted ? test.m_pWanted->GetName() : "any");
			// The fourth argument makes pObject the 'this' of the call.
			CNativeState state(pScripting, nullptr, &none, pObject);
			tThisCall call = {test.m_pWanted, RESULT_OK, nullptr};
			CallModuleNative(pfnThis, &state, 0, &call);
			EXPECT_EQ(test.m_Expected, call.m_Result);
			// On success the object handed out is the single view of pObject. On failure it stays
			// null.
			EXPECT_EQ(test.m_Expected == RESULT_OK ? pView : nullptr, call.m_pSeen);
			EXPECT_STREQ(test.m_szError, state.GetError());
		}

		// Object arguments read with a class filter.
		IArgumentFactory* pFactory = nullptr;
		ASSERT_EQ(RESULT_OK, pModule->CreateInstance(ID_ArgumentFactory, reinterpret_cast<void**>(&pFactory)));
		IArgument* pObjectArgument = nullptr;
		ASSERT_EQ(RESULT_OK, pFactory->CreateObject(&pObjectArgument, pView));
		IBaseObject* pRead = nullptr;
		// A class filter passes for an ancestor of the object's class.
		EXPECT_EQ(RESULT_OK, pObjectArgument->ToObject(&pRead, pShape));
		EXPECT_EQ(pView, pRead);
		if (pRead)
			pRead->Release();
		pRead = reinterpret_cast<IBaseObject*>(1);
		// An unrelated class gives not found and a null output.
		EXPECT_EQ(RESULT_NOT_FOUND, pObjectArgument->ToObject(&pRead, pOther));
		EXPECT_EQ(nullptr, pRead);
		pObjectArgument->Release();

		// A module callable: reports its argument count; results replace what
		// the result list held.
		IScripting* pScriptingView = nullptr;
		ASSERT_EQ(RESULT_OK, pModule->GetScripting(&pScriptingView));
		IArgument* pCallable = nullptr;
		// A callable without a native is refused.
		EXPECT_EQ(RESULT_NULL_POINTER, pFactory->CreateFunction(&pCallable, pScriptingView, nullptr, nullptr));
		ASSERT_EQ(RESULT_OK, pFactory->CreateFunction(&pCallable, pScriptingView, [](INativeState* pState, int argc, void*) {
			// More than two arguments make the call fail with "too many"; otherwise the callable
			// returns its argument count.
			if (argc > 2)
				return pState->SetError("too many") != RESULT_OK;
			return pState->ReturnInt32(argc) == RESULT_OK;
		}, nullptr));
		EXPECT_TRUE(pCallable->IsFunction());
		IFunction* pFunction = nullptr;
		ASSERT_EQ(RESULT_OK, pCallable->GetInterface(ID_Function, reinterpret_cast<void**>(&pFunction)));
		IArgument* pResultArgument = nullptr;
		IArgument* pArgumentList = nullptr;
		ASSERT_EQ(RESULT_OK, pFactory->CreateArray(&pResultArgument));
		ASSERT_EQ(RESULT_OK, pFactory->CreateArray(&pArgumentList));
		IArray* pResults = nullptr;
		IArray* pArguments = nullptr;
		ASSERT_EQ(RESULT_OK, pResultArgument->GetInterface(ID_Array, reinterpret_cast<void**>(&pResults)));
		ASSERT_EQ(RESULT_OK, pArgumentList->GetInterface(ID_Array, reinterpret_cast<void**>(&pArguments)));
		pResults->Insert(pCallable);
		pResults->Insert(pCallable);
		// Called with no arguments, the callable returns 0, and the two elements already in the
		// result list are replaced by that one value.
		EXPECT_EQ(RESULT_OK, pFunction->Call(nullptr, pResults));
		ASSERT_EQ(1u, pResults->GetCount());
		IArgument* pFirst = nullptr;
		ASSERT_EQ(RESULT_OK, pResults->GetAt(0, &pFirst));
		int iCount = -1;
		EXPECT_EQ(RESULT_OK, pFirst->ToInt32(iCount));
		EXPECT_EQ(0, iCount);
		pFirst->Release();
		pArguments->Insert(pCallable);
		pArguments->Insert(pCallable);
		// Two arguments are within the limit, and a null result list is allowed.
		EXPECT_EQ(RESULT_OK, pFunction->Call(pArguments, nullptr));
		pArguments->Insert(pCallable);
		// The third argument goes over the limit, so the call fails.
		EXPECT_EQ(RESULT_FAILED, pFunction->Call(pArguments, pResults));
		// A failed call leaves the results alone.
		EXPECT_EQ(1u, pResults->GetCount());
		pArguments->Release();
		pResults->Release();
		pArgumentList->Release();
		pResultArgument->Release();
		pFunction->Release();
		pCallable->Release();
		pScriptingView->Release();

		// A destructor runs once, with the object's view, when the object dies;
		// a second one is refused.
		struct tDestroyed
		{
			int m_iCalls;
			void* m_pPrivate;
		} destroyed = {0, nullptr};
		int iMarker = 0;
		// The private pointer is what the destructor should see when the object dies.
		pView->SetPrivate(&iMarker);
		ModuleDestructor pfnDestroyed = [](IBaseObject* pDying, void* pUser) {
			tDestroyed* pRecord = static_cast<tDestroyed*>(pUser);
			pRecord->m_iCalls++;
			pRecord->m_pPrivate = pDying->GetPrivate();
		};
		EXPECT_EQ(RESULT_NULL_POINTER, pView->AddDestructor(nullptr, nullptr));
		EXPECT_EQ(RESULT_OK, pView->AddDestructor(pfnDestroyed, &destroyed));
		// Only one destructor per object is accepted.
		EXPECT_EQ(RESULT_NOT_SUPPORTED, pView->AddDestructor(pfnDestroyed, &destroyed));
		pView->Release();
		// Releasing the view alone does not end the object, so the destructor has not run yet.
		EXPECT_EQ(0, destroyed.m_iCalls);
		pObject->Release();
		// Releasing pObject ends it, and the destructor has run exactly once, seeing the private
		// pointer set above.
		EXPECT_EQ(1, destroyed.m_iCalls);
		EXPECT_EQ(&iMarker, destroyed.m_pPrivate);

		pFactory->Release();
		pOther->Release();
		pCircle->Release();
		pShape->Release();
		pNamespace->Release();
		pModule->Release();
	}
	// A stream a module returns is a script Stream like any other: dropped while
	// still open, it is reported in the log.
	TEST_F(ModuleTest, StreamsReturnedByModulesAreReportedWhenDroppedOpen)
	{
		const std::string strLine = "Script stream closed via garbage collection!";
		CScripting* pScripting = m_pManager->GetScripting();
		IModuleInterface* pModule = CreateModuleInterface(pScripting);

		// The module's view of a stream, taken from a script Stream object.
		Strong<Stream> pStream = Strong<Stream>::Adopt(new CUnlimitedStream());
		Strong<CScriptStream> pHolder = Strong<CScriptStream>::Adopt(new CScriptStream(pStream));
		// Given the scripting's Stream class, the holder counts as a script Stream object.
		pHolder->SetReflectedClass(pScripting->m_Global.m_pStreamClass);
		IBaseObject* pObjectView = GetBaseObjectInterface(pHolder);
		IStream* pStreamView = nullptr;
		// The stream view is taken from the object view, which is released straight after while
		// the stream view stays in use.
		ASSERT_EQ(RESULT_OK, pObjectView->GetInterface(ID_Stream, reinterpret_cast<void**>(&pStreamView)));
		pObjectView->Release();

		ModuleNative pfnReturn = [](INativeState* pState, int, void* pUser) {
			// pUser carries the stream view to return.
			return pState->ReturnStream(static_cast<IStream*>(pUser)) == RESULT_OK;
		};
		{
			// Scoped so that the state's destructor runs before the log is checked below.
			CNativeState state(pScripting, nullptr, nullptr);
			ASSERT_TRUE(CallModuleNative(pfnReturn, &state, 0, pStreamView));
			CArgument* pResult = state.GetReturnArgument();
			ASSERT_NE(nullptr, pResult);
			CScriptStream* pReturned = dynamic_cast<CScriptStream*>(pResult->ToObject());
			ASSERT_NE(nullptr, pReturned);
			// The returned object wraps the same stream that the holder does.
			EXPECT_EQ(pStream.Get(), pReturned->m_Value.Get());
			// While the state still holds the returned object, nothing has been logged.
			EXPECT_EQ(std::string::npos, Logged().find(strLine));
		}
		// The call state took the only reference to the returned object with it.
		EXPECT_NE(std::string::npos, Logged().find(strLine)) << Logged();

		pStreamView->Release();
		pModule->Release();
	}
}
