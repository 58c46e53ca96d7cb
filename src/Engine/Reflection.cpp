/*
 * Builds the tree of names scripts can see. Namespaces own functions, properties, classes and
 * child namespaces, and classes own methods, properties, four special functions and per-VM data.
 * CScripting owns the global namespace and a fixed table of VMs. Names and masks are copied onto
 * the engine allocator and freed by their owners, and every class made or destroyed raises a
 * registry generation. CReflectionMark records the list sizes of a whole namespace tree so
 * RollBack can free what was added later; the Reflection helpers turn objects into value arguments
 * and build value objects through a class's constructor.
 */
#include <cstring>
#include "Engine/ReflectionMark.h"
#include "Engine/TavrinNative.h"
#include "Engine/TavrinHash.h"

namespace Tavrin3D
{
	namespace
	{
		// An owned copy (engine allocator); null stays null.
		TChar* CopyText(const TChar* szText)
		{
			if (!szText)
				return nullptr;
			size_t length = strlen(szText);
			TChar* szCopy = static_cast<TChar*>(_TAlloc(length + 1));
			memcpy(szCopy, szText, length + 1);
			return szCopy;
		}

		void ReplaceText(TChar*& szTarget, const TChar* szText)
		{
			// The copy is made before the free, so szText may be szTarget itself.
			TChar* szCopy = CopyText(szText);
			_TFree(szTarget);
			szTarget = szCopy;
		}

		void ClearClasses(ReflectedNamespace* pNamespace)
		{
			// This recurses through the whole subtree, clearing classes but freeing none of them.
			for (ReflectedClass* pClass : pNamespace->m_Classes)
				pClass->Clear();
			for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
				ClearClasses(pChild);
		}

		template<class T>
		void DeleteAll(std::vector<T*>& list)
		{
			for (T* p : list)
				delete p;
			// Swapping with an empty vector releases the storage, not just the size.
			std::vector<T*>().swap(list);
		}

		// Deletes the entries of the list from `first` on.
		template<class T>
		void DeleteFrom(std::vector<T*>& list, size_t first)
		{
			for (size_t i = first; i < list.size(); i++)
				delete list[i];
			// A first at or past the end leaves the list untouched.
			if (first < list.size())
				list.resize(first);
		}

		ReflectedFunction* NewFunction(const ScriptFunction* pFunction, void* pUser, bool bObsolete)
		{
			ReflectedFunction* pReflected = new ReflectedFunction();
			// A null pFunction leaves an empty ScriptFunction, which Call reports as 'Cannot call
			// '.
			if (pFunction)
				pReflected->m_Function = *pFunction;
			pReflected->m_pUser = pUser;
			pReflected->m_bObsolete = bObsolete ? 1 : 0;
			return pReflected;
		}

		ReflectedProperty* NewProperty(void* pUser, const TChar* szName, uint8 ucType, const TChar* szAccessorMask,
			NativeFunction pfnGetter, NativeFunction pfnSetter, ModuleNativeFunction pfnModuleGetter,
			ModuleNativeFunction pfnModuleSetter)
		{
			ReflectedProperty* pProperty = new ReflectedProperty();
			// Getter and setter share the accessor mask and an empty name. A null function leaves
			// that side uncallable.
			pProperty->m_Getter = ScriptFunction("", szAccessorMask, pfnGetter, pfnModuleGetter);
			pProperty->m_Setter = ScriptFunction("", szAccessorMask, pfnSetter, pfnModuleSetter);
			pProperty->m_szName = CopyText(szName);
			pProperty->m_ucType = ucType;
			pProperty->m_pUser = pUser;
			return pProperty;
		}
	}

	// ScriptFunction

	ScriptFunction::ScriptFunction(const TChar* szName, const TChar* szMask, NativeFunction pfnNative,
		ModuleNativeFunction pfnModuleNative)
		: m_szName(CopyText(szName)), m_szMask(CopyText(szMask)), m_pfnNative(pfnNative), m_pfnModuleNative(pfnModuleNative)
	{
	}

	ScriptFunction::ScriptFunction(const ScriptFunction& other)
		: m_szName(CopyText(other.m_szName)), m_szMask(CopyText(other.m_szMask)), m_pfnNative(other.m_pfnNative),
		  m_pfnModuleNative(other.m_pfnModuleNative)
	{
	}

	ScriptFunction::ScriptFunction(ScriptFunction&& other) noexcept
		: m_szName(other.m_szName), m_szMask(other.m_szMask), m_pfnNative(other.m_pfnNative),
		  m_pfnModuleNative(other.m_pfnModuleNative)
	{
		// The strings are nulled in other, so its destructor frees nothing that this object now
		// owns.
		other.m_szName = nullptr;
		other.m_szMask = nullptr;
	}

	ScriptFunction::~ScriptFunction()
	{
		_TFree(m_szName);
		_TFree(m_szMask);
	}

	ScriptFunction& ScriptFunction::operator=(const ScriptFunction& other)
	{
		if (this != &other)
		{
			// Each string is copied before the old one is freed.
			ReplaceText(m_szName, other.m_szName);
			ReplaceText(m_szMask, other.m_szMask);
			m_pfnNative = other.m_pfnNative;
			m_pfnModuleNative = other.m_pfnModuleNative;
		}
		return *this;
	}

	ScriptFunction& ScriptFunction::operator=(ScriptFunction&& other) noexcept
	{
		if (this != &other)
		{
			_TFree(m_szName);
			_TFree(m_szMask);
			m_szName = other.m_szName;
			m_szMask = other.m_szMask;
			m_pfnNative = other.m_pfnNative;
			m_pfnModuleNative = other.m_pfnModuleNative;
			other.m_szName = nullptr;
			other.m_szMask = nullptr;
		}
		return *this;
	}

	int ScriptFunction::CalcArgumentCount(const TChar* szMask)
	{
		int iCount = 0;
		if (!szMask)
			return 0;
		// Mask characters are counted up to the first '|', '*' or the end, skipping 't': 'tis|f'
		// gives 2.
		for (const TChar* p = szMask; *p && *p != '|' && *p != '*'; p++)
		{
			if (*p != 't')
				iCount++;
		}
		return iCount;
	}

	void ScriptFunction::Clear()
	{
		_TFree(m_szName);
		_TFree(m_szMask);
		m_szName = nullptr;
		m_szMask = nullptr;
		m_pfnNative = nullptr;
		m_pfnModuleNative = nullptr;
	}

	// ReflectedProperty

	ReflectedProperty::~ReflectedProperty()
	{
		_TFree(m_szName);
	}

	bool ReflectedProperty::Set(CNativeState* pState) const
	{
		// Every argument of the state goes to the setter, together with the property's user
		// pointer.
		return m_Setter.Call(pState, static_cast<int>(pState->GetArgumentCount()), m_pUser);
	}

	bool ReflectedProperty::TypedAccessFailed(CNativeState* pState)
	{
		// The thread-wide error text moves into the state when the state has none, as in
		// ScriptFunction::Call. The result is always false.
		if (!pState->HasError() && g_szError[0] != '\0')
			pState->SetErrorText(g_szError);
		return false;
	}

	// ReflectedUserData

	void** ReflectedUserData::AddUserData(uint32 uiVMId, DestructorProc pfnDestructor)
	{
		// A full table refuses the entry and returns null. Otherwise the returned slot starts null
		// for the caller to fill.
		if (m_UserDataCount >= MAX_ENTRIES)
		{
			TASSERT_TEXT("m_UserDataCount < ARRAY_COUNT(m_rgUserData)");
			return nullptr;
		}
		// Ids are not checked for duplicates; GetUserData returns the first entry with a matching
		// id.
		tEntry& entry = m_rgUserData[m_UserDataCount++];
		entry.m_uiVMId = uiVMId;
		entry.m_pfnDestructor = pfnDestructor;
		entry.m_pData = nullptr;
		return &entry.m_pData;
	}

	void** ReflectedUserData::GetUserData(uint32 uiVMId)
	{
		for (uint32 i = 0; i < m_UserDataCount; i++)
		{
			if (m_rgUserData[i].m_uiVMId == uiVMId)
				return &m_rgUserData[i].m_pData;
		}
		return nullptr;
	}

	void ReflectedUserData::Clear()
	{
		for (uint32 i = 0; i < m_UserDataCount; i++)
		{
			tEntry& entry = m_rgUserData[i];
			// Each destructor gets the address of its data, and the entry is then reset.
			if (entry.m_pfnDestructor)
				entry.m_pfnDestructor(&entry.m_pData);
			entry = tEntry();
		}
		m_UserDataCount = 0;
	}

	// ReflectedClass

	uint64 ReflectedClass::s_uiRegistryGeneration = 1;

	ReflectedClass::ReflectedClass(const TChar* szName, ReflectedClass* pBase)
		: m_pInterface(nullptr), m_szName(CopyText(szName)), m_pBase(pBase)
	{
		// Any class made or destroyed changes the generation, so a generation stored with a class
		// check, as CheckThisClass does, differs once classes have come or gone.
		s_uiRegistryGeneration++;
	}

	ReflectedClass::~ReflectedClass()
	{
		s_uiRegistryGeneration++;
		// Clear hands the per-VM data to its destructors before the name is freed.
		Clear();
		_TFree(m_szName);
	}

	ReflectedFunction* ReflectedClass::RegisterFunction(const TChar* szName, const TChar* szMask, NativeFunction pfnNative,
		void* pUser, bool bObsolete)
	{
		ScriptFunction function(szName, szMask, pfnNative);
		return RegisterFunction(&function, pUser, bObsolete);
	}

	ReflectedFunction* ReflectedClass::RegisterFunction(const ScriptFunction* pFunction, void* pUser, bool bObsolete)
	{
		ReflectedFunction* pReflected = NewFunction(pFunction, pUser, bObsolete);
		m_Methods.push_back(pReflected);
		return pReflected;
	}

	ReflectedProperty* ReflectedClass::AddProperty(void* pUser, const TChar* szName, uint8 ucType, NativeFunction pfnGetter,
		NativeFunction pfnSetter)
	{
		// Class properties get the mask 't' and namespace properties an empty one;
		// CalcArgumentCount gives 0 for both.
		ReflectedProperty* pProperty = NewProperty(pUser, szName, ucType, "t", pfnGetter, pfnSetter, nullptr, nullptr);
		m_Properties.push_back(pProperty);
		return pProperty;
	}

	ReflectedProperty* ReflectedClass::AddProperty(void* pUser, const TChar* szName, uint8 ucType,
		ModuleNativeFunction pfnGetter, ModuleNativeFunction pfnSetter)
	{
		ReflectedProperty* pProperty = NewProperty(pUser, szName, ucType, "t", nullptr, nullptr, pfnGetter, pfnSetter);
		m_Properties.push_back(pProperty);
		return pProperty;
	}

	void ReflectedClass::RegisterConstructor(const TChar* szMask, NativeFunction pfnNative, void* pUser)
	{
		// The constructor takes the class's name, and setting one resets
		// m_ucComponentsFromNumbers.
		SetSpecial(m_Constructor, ScriptFunction(m_szName, szMask, pfnNative), pUser);
		m_ucComponentsFromNumbers = 0;
	}

	void ReflectedClass::RegisterConstructor(const TChar* szMask, ModuleNativeFunction pfnNative, void* pUser)
	{
		SetSpecial(m_Constructor, ScriptFunction(m_szName, szMask, nullptr, pfnNative), pUser);
		m_ucComponentsFromNumbers = 0;
	}

	void ReflectedClass::SetSpecial(ReflectedFunction& special, ScriptFunction&& function, void* pUser)
	{
		// The function is moved in, so the temporary's strings pass to the special without a copy.
		special.m_Function = std::move(function);
		special.m_pUser = pUser;
	}

	ReflectedProperty* ReflectedClass::GetProperty(const TChar* szName)
	{
		if (szName)
		{
			// The search covers this class, then each base in turn, and the first match wins. A
			// derived property hides a base property of the same name.
			for (ReflectedClass* pClass = this; pClass; pClass = pClass->m_pBase)
			{
				for (ReflectedProperty* pProperty : pClass->m_Properties)
				{
					if (pProperty->m_szName && strcmp(pProperty->m_szName, szName) == 0)
						return pProperty;
				}
			}
		}
		// A miss, or a null name, sets the thread error text and returns null.
		SetError("Property %s not found.", szName ? szName : "");
		return nullptr;
	}

	void ReflectedClass::Clear()
	{
		// The four special functions are members, not list entries, so they are emptied in place.
		ReflectedFunction* rgpSpecial[] = {&m_Constructor, &m_Clone, &m_Move, &m_ToString};
		for (ReflectedFunction* pSpecial : rgpSpecial)
		{
			pSpecial->m_Function.Clear();
			pSpecial->m_pUser = nullptr;
			pSpecial->m_bObsolete = 0;
		}
		m_ucComponentsFromNumbers = 0;
		DeleteAll(m_Methods);
		DeleteAll(m_Properties);
		m_UserData.Clear();
	}

	// ReflectedNamespace

	ReflectedNamespace::ReflectedNamespace(const TChar* szName)
		: m_pInterface(nullptr), m_szName(CopyText(szName)), m_szAlias(nullptr), m_pStreamClass(nullptr),
		  m_pMatrix4x4Class(nullptr), m_pVec2Class(nullptr), m_pVec3Class(nullptr)
	{
	}

	ReflectedNamespace::~ReflectedNamespace()
	{
		Clear();
		_TFree(m_szName);
		_TFree(m_szAlias);
	}

	ReflectedFunction* ReflectedNamespace::RegisterFunction(const TChar* szName, const TChar* szMask,
		NativeFunction pfnNative, void* pUser, bool bObsolete)
	{
		ScriptFunction function(szName, szMask, pfnNative);
		return RegisterFunction(&function, pUser, bObsolete);
	}

	ReflectedFunction* ReflectedNamespace::RegisterFunction(const ScriptFunction* pFunction, void* pUser, bool bObsolete)
	{
		ReflectedFunction* pReflected = NewFunction(pFunction, pUser, bObsolete);
		m_Functions.push_back(pReflected);
		return pReflected;
	}

	ReflectedProperty* ReflectedNamespace::AddProperty(void* pUser, const TChar* szName, uint8 ucType,
		NativeFunction pfnGetter, NativeFunction pfnSetter)
	{
		ReflectedProperty* pProperty = NewProperty(pUser, szName, ucType, "", pfnGetter, pfnSetter, nullptr, nullptr);
		m_Properties.push_back(pProperty);
		return pProperty;
	}

	ReflectedProperty* ReflectedNamespace::AddProperty(void* pUser, const TChar* szName, uint8 ucType,
		ModuleNativeFunction pfnGetter, ModuleNativeFunction pfnSetter)
	{
		ReflectedProperty* pProperty = NewProperty(pUser, szName, ucType, "", nullptr, nullptr, pfnGetter, pfnSetter);
		m_Properties.push_back(pProperty);
		return pProperty;
	}

	ReflectedNamespace* ReflectedNamespace::AddNamespace(const TChar* szName)
	{
		// A null name counts as empty. Adding an existing name returns that child, so the same
		// namespace is never made twice.
		if (!szName)
			szName = "";
		for (ReflectedNamespace* pChild : m_Namespaces)
		{
			if (pChild->m_szName && strcmp(pChild->m_szName, szName) == 0)
				return pChild;
		}
		ReflectedNamespace* pChild = new ReflectedNamespace(szName);
		m_Namespaces.push_back(pChild);
		// Only a newly made namespace clears the thread error text.
		g_szError[0] = '\0';
		return pChild;
	}

	ReflectedClass* ReflectedNamespace::NewClass(const TChar* szName, ReflectedClass* pBase)
	{
		ReflectedClass* pClass = new ReflectedClass(szName, pBase);
		m_Classes.push_back(pClass);
		if (szName)
		{
			// Classes named Stream, Matrix4x4, Vec2 or Vec3 are recorded here, and a later class
			// of the same name replaces the record.
			if (strcmp(szName, "Stream") == 0)
				m_pStreamClass = pClass;
			else if (strcmp(szName, "Matrix4x4") == 0)
				m_pMatrix4x4Class = pClass;
			else if (strcmp(szName, "Vec2") == 0)
				m_pVec2Class = pClass;
			else if (strcmp(szName, "Vec3") == 0)
				m_pVec3Class = pClass;
		}
		return pClass;
	}

	void ReflectedNamespace::SetAlias(const TChar* szAlias)
	{
		ReplaceText(m_szAlias, szAlias);
	}

	void ReflectedNamespace::Clear()
	{
		DeleteAll(m_Functions);
		DeleteAll(m_Properties);
		// Every class of the tree is cleared before any is freed: a VM's destructor
		// procedure may still look at a base class, which may live in another namespace.
		ClearClasses(this);
		DeleteAll(m_Classes);
		DeleteAll(m_Namespaces);
		// The recorded classes were freed with m_Classes, so their pointers go too.
		m_pStreamClass = m_pMatrix4x4Class = m_pVec2Class = m_pVec3Class = nullptr;
	}

	// CScripting

	CScripting::CScripting()
		: m_pInterface(nullptr), m_VMCount(0), m_rgVMs(), m_Global("global"), m_pReflection(nullptr), m_pModule(nullptr),
		  m_pFunctionClass(nullptr), m_pTextReaderClass(nullptr), m_pDefineHandlers(nullptr)
	{
		// Every CScripting starts with the reflection and module namespaces and a Function class.
		m_pReflection = m_Global.AddNamespace("reflection");
		m_pModule = m_Global.AddNamespace("module");
		m_pFunctionClass = m_pReflection->NewClass("Function", nullptr);
	}

	CScripting::~CScripting()
	{
		// Classes hand their per-VM data back while the VMs still exist.
		m_Global.Clear();
		m_pReflection = m_pModule = nullptr;
		m_pFunctionClass = m_pTextReaderClass = nullptr;
		for (uint32 i = 0; i < m_VMCount; i++)
		{
			// VMs are deleted only after the namespaces, and each slot is reset.
			delete m_rgVMs[i].m_pVM;
			m_rgVMs[i] = tVM();
		}
		m_VMCount = 0;
	}

	bool CScripting::AddVM(uint32 uiId, CScriptingVM* pVM)
	{
		// A full table refuses the VM, which is then not stored and not deleted by this object.
		if (m_VMCount >= MAX_VMS)
		{
			TASSERT_TEXT("m_VMCount < ARRAY_COUNT(m_rgVMs)");
			return false;
		}
		// Ids are not checked for duplicates; GetVM returns the first match.
		m_rgVMs[m_VMCount].m_uiId = uiId;
		m_rgVMs[m_VMCount].m_pVM = pVM;
		m_VMCount++;
		return true;
	}

	CScriptingVM* CScripting::GetVM(uint32 uiId) const
	{
		for (uint32 i = 0; i < m_VMCount; i++)
		{
			if (m_rgVMs[i].m_uiId == uiId)
				return m_rgVMs[i].m_pVM;
		}
		return nullptr;
	}

	CScriptingVM* CScripting::GetVM(const TChar* szName) const
	{
		if (!szName)
			return nullptr;
		// The id is the CRC-32 of the name as written, with case kept, unlike GetNameKey, which
		// lower-cases.
		return GetVM(CRC32Hash::GetHash(szName, strlen(szName), false));
	}

	bool CScripting::DefineAllClasses()
	{
		for (uint32 i = 0; i < m_VMCount; i++)
		{
			// The loop stops at the first VM that fails, and later VMs are not asked.
			if (!m_rgVMs[i].m_pVM->DefineClasses())
				return false;
		}
		return true;
	}

	void CScripting::CollectGarbage()
	{
		for (uint32 i = 0; i < m_VMCount; i++)
			m_rgVMs[i].m_pVM->CollectGarbage();
	}

	// Objects and values

	namespace
	{
		template<class T>
		CObjectValue<T>* AsValue(CBaseObject* pObject, ReflectedClass* pObjectClass, ReflectedClass* pValueClass)
		{
			// Fails when there is no value class, or when the object's class is neither that class
			// nor derived from it.
			if (!pValueClass || !ReflectedClass::IsClassOrDerived(pObjectClass, pValueClass))
				return nullptr;
			// A class derived from a value class may be served by another kind of object.
			return dynamic_cast<CObjectValue<T>*>(pObject);
		}
	}

	CArgument* Reflection::ToArgument(CBaseObject* pObject, CScripting* pScripting)
	{
		if (!pObject)
			return CArgument::Create(ARGUMENT_NIL);
		if (pScripting)
		{
			ReflectedNamespace& global = pScripting->m_Global;
			ReflectedClass* pClass = pObject->GetReflectedClass();
			// Matrix, then Vec3, then Vec2 are tried, and a match is copied out into a value
			// argument. Any other object builds its own argument.
			if (CObjectValue<CMatrix4x4>* pMatrix = AsValue<CMatrix4x4>(pObject, pClass, global.m_pMatrix4x4Class))
				return new CArgumentMatrix4x4(pMatrix->m_Value);
			if (CObjectValue<CVector3D>* pVec3 = AsValue<CVector3D>(pObject, pClass, global.m_pVec3Class))
				return new CArgumentVector3D(pVec3->m_Value);
			if (CObjectValue<CVector2D>* pVec2 = AsValue<CVector2D>(pObject, pClass, global.m_pVec2Class))
				return new CArgumentVector2D(pVec2->m_Value);
		}
		return pObject->CreateArgument();
	}

	namespace
	{
		template<class T>
		CBaseObject* ConstructHolding(CScripting* pScripting, ReflectedClass* pClass, const T& value)
		{
			// The object comes from the class's script constructor. If it does not hold a T, it is
			// released and null is returned.
			CBaseObject* pObject = pClass ? Reflection::Construct(pScripting, pClass) : nullptr;
			if (CObjectValue<T>* pValue = dynamic_cast<CObjectValue<T>*>(pObject))
			{
				pValue->m_Value = value;
				return pObject;
			}
			if (pObject)
				pObject->Release();
			return nullptr;
		}
	}

	CBaseObject* Reflection::ConstructValueObject(CScripting* pScripting, const CArgument* pArgument)
	{
		if (!pScripting || !pArgument)
			return nullptr;
		ReflectedNamespace& global = pScripting->m_Global;
		// const is dropped only so the To methods can be called; the argument is only read.
		CArgument* pValue = const_cast<CArgument*>(pArgument);
		switch (pArgument->GetType())
		{
		case ARGUMENT_VECTOR2D:
		{
			CVector2D vec;
			pValue->ToVector2D(vec);
			return ConstructHolding(pScripting, global.m_pVec2Class, vec);
		}
		case ARGUMENT_VECTOR3D:
		{
			CVector3D vec;
			pValue->ToVector3D(vec);
			return ConstructHolding(pScripting, global.m_pVec3Class, vec);
		}
		case ARGUMENT_MATRIX4X4:
		{
			CMatrix4x4 mat;
			pValue->ToMatrix4x4(mat);
			return ConstructHolding(pScripting, global.m_pMatrix4x4Class, mat);
		}
		// Other types have no value class and give null.
		default:
			return nullptr;
		}
	}

	CBaseObject* Reflection::Construct(CScripting* pScripting, ReflectedClass* pClass)
	{
		if (!pClass || !pClass->HasConstructor())
		{
			SetError("Class is not constructable");
			return nullptr;
		}
		// Cleared first, so any text left afterwards comes from this construction.
		g_szError[0] = '\0';

		// The state has no resource and no arguments, and the constructor is called with a count
		// of 0.
		CNativeState state(pScripting, nullptr, nullptr);
		if (!pClass->m_Constructor.Call(&state, 0))
		{
			// The constructor's error text becomes the thread's error text.
			SetError("%s", state.GetError());
			return nullptr;
		}

		CArgument* pResult = state.GetReturnArgument();
		if (!pResult)
		{
			SetError("Constructor didn't return anything");
			return nullptr;
		}
		if (!pResult->IsObject())
		{
			SetError("Constructor didn't return object");
			return nullptr;
		}
		CBaseObject* pObject = pResult->ToObject();
		if (!pObject)
		{
			SetError("Constructor returned null");
			return nullptr;
		}
		// The caller gets its own count, because the state's return list is cleared when state
		// goes out of scope.
		pObject->AddRef();
		return pObject;
	}

	// CReflectionMark

	CReflectionMark::CReflectionMark(ReflectedNamespace* pRoot)
	{
		Note(pRoot);
	}

	void CReflectionMark::Note(ReflectedNamespace* pNamespace)
	{
		// Records each namespace's four list sizes and four recorded classes, then does the same
		// for every child, so each namespace now in the tree has an entry.
		m_Namespaces.push_back(tNamespace{pNamespace, pNamespace->m_Functions.size(), pNamespace->m_Properties.size(),
			pNamespace->m_Classes.size(), pNamespace->m_Namespaces.size(),
			{pNamespace->m_pStreamClass, pNamespace->m_pMatrix4x4Class, pNamespace->m_pVec2Class, pNamespace->m_pVec3Class}});
		for (ReflectedNamespace* pChild : pNamespace->m_Namespaces)
			Note(pChild);
	}

	void CReflectionMark::RollBack()
	{
		// Every class to go is cleared before any is freed (a class may derive
		// from another one that goes), as Clear does.
		for (const tNamespace& mark : m_Namespaces)
		{
			ReflectedNamespace* pNamespace = mark.m_pNamespace;
			// Clearing covers classes added after the mark, and every class inside a namespace
			// added after it.
			for (size_t i = mark.m_Classes; i < pNamespace->m_Classes.size(); i++)
				pNamespace->m_Classes[i]->Clear();
			for (size_t i = mark.m_Namespaces; i < pNamespace->m_Namespaces.size(); i++)
				ClearClasses(pNamespace->m_Namespaces[i]);
		}
		for (const tNamespace& mark : m_Namespaces)
		{
			ReflectedNamespace* pNamespace = mark.m_pNamespace;
			// Namespaces added after the mark are deleted whole. The ones that existed are trimmed
			// through their own entries, since Note recorded each.
			DeleteFrom(pNamespace->m_Functions, mark.m_Functions);
			DeleteFrom(pNamespace->m_Properties, mark.m_Properties);
			DeleteFrom(pNamespace->m_Classes, mark.m_Classes);
			DeleteFrom(pNamespace->m_Namespaces, mark.m_Namespaces);
			// The recorded classes go back to what they were at the mark, so none points at a
			// freed class.
			pNamespace->m_pStreamClass = mark.m_rgpCache[0];
			pNamespace->m_pMatrix4x4Class = mark.m_rgpCache[1];
			pNamespace->m_pVec2Class = mark.m_rgpCache[2];
			pNamespace->m_pVec3Class = mark.m_rgpCache[3];
		}
	}
}
