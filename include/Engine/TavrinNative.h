#pragma once
// The reflection registry (namespaces, classes, functions and properties that
// scripts see), the scripting root with its script VMs, and the call state
// through which every script call reaches a native.
//
// Registration happens once at start-up; from then on the registry is read
// only. Bindings resolve functions, classes and properties once, when they
// publish them, and keep the pointers: nothing on the call path looks a name up.
#include <cstring>
#include <vector>
#include "TavrinArguments.h"
#include "TavrinContext.h"

namespace Tavrin3D
{
	class CNativeState;
	class CScripting;
	class CScriptEnvironment;
	class CDefineHandlers;
	class CResource;
	class ReflectedClass;
	class ReflectedNamespace;
	namespace Interfaces
	{
		class INativeState;
		class IReflectedNamespace;
		class IReflectedClass;
		class IScripting;
	}

	// An engine native: the call state, the argument count and the user pointer
	// given at registration. False after recording the error.
	typedef bool (*NativeFunction)(CNativeState* pState, int argc, void* pUser);
	// The same for a native of a separately built module, which sees the call
	// through the module view.
	typedef bool (*ModuleNativeFunction)(Interfaces::INativeState* pState, int argc, void* pUser);
	// Runs a module native through a temporary module view of the call state
	// (installed by the module interface).
	typedef bool (*ModuleNativeCaller)(ModuleNativeFunction pfnNative, CNativeState* pState, int argc, void* pUser);

	// The object a script sees for every stream the engine hands out; the stream
	// is null once the script closed it.
	class CScriptStream : public CObjectValue<Strong<Stream>>
	{
	public:
		explicit CScriptStream(Stream* pStream = nullptr) : CObjectValue<Strong<Stream>>(Strong<Stream>(pStream)) {}
	};

	// An argument or result list kept from call to call: emptying it releases the
	// elements (the last first; the list stays consistent while each one goes) but
	// keeps the storage, so a reused list does not allocate again.
	//
	// Plain values (numbers, strings, vectors and matrices) can also be lent to
	// the list: each position keeps a spare value of each kind from call to call,
	// and appending one hands the spare over with its own count, so that no value
	// is made, counted or dropped (which costs as much as the rest of a native
	// call). A lent value
	// comes back when the list is emptied if nothing else holds it then (the
	// native neither kept a reference nor moved it elsewhere); otherwise it is
	// let go as any other element and the position makes a new one next time.
	template<class TList>
	class CReusableList : public TList
	{
	public:
		explicit CReusableList(size_t reserve) : TList(reserve) {}
		~CReusableList();
		CReusableList(const CReusableList&) = delete;
		CReusableList& operator=(const CReusableList&) = delete;

		void LendInteger(int32 iValue) { Lend<CArgumentInteger, LENT_INTEGER>()->SetValue(iValue); }
		void LendFloat(float fValue) { Lend<CArgumentFloat, LENT_FLOAT>()->SetValue(fValue); }
		void LendDouble(double dValue) { Lend<CArgumentDouble, LENT_DOUBLE>()->SetValue(dValue); }
		void LendString(const TChar* pText, size_t length) { Lend<CArgumentString, LENT_STRING>()->SetString(pText, length); }
		void LendVector2D(const CVector2D& vec) { Lend<CArgumentVector2D, LENT_VECTOR2D>()->SetValue(vec); }
		void LendVector3D(const CVector3D& vec) { Lend<CArgumentVector3D, LENT_VECTOR3D>()->SetValue(vec); }
		void LendMatrix4x4(const CMatrix4x4& mat) { Lend<CArgumentMatrix4x4, LENT_MATRIX4X4>()->SetValue(mat); }

		void Empty();

	private:
		enum { LENT_INTEGER, LENT_FLOAT, LENT_DOUBLE, LENT_STRING, LENT_VECTOR2D, LENT_VECTOR3D, LENT_MATRIX4X4, LENT_KINDS };

		// One position of the list: its spare value of each kind (one count
		// each; null while lent or before the first), and what was lent there
		// since the list was last emptied (null: nothing).
		struct tPosition
		{
			CArgument* m_rgpSpares[LENT_KINDS];
			CArgument* m_pLent;
			uint8 m_Kind;
		};

		// The first position lives in the list itself (a list made for one
		// call with one result allocates nothing more); the others are kept
		// apart and made when first reached.
		tPosition& Position(size_t position)
		{
			if (position == 0)
				return m_First;
			if (m_Others.size() < position)
				m_Others.resize(position, tPosition{});
			return m_Others[position - 1];
		}

		template<class T, int iKind>
		T* Lend()
		{
			size_t position = this->m_Arguments.size();
			tPosition& slot = Position(position);
			CArgument*& pSpare = slot.m_rgpSpares[iKind];
			T* pValue = pSpare ? static_cast<T*>(pSpare) : new T();
			pSpare = nullptr;
			slot.m_pLent = pValue;
			slot.m_Kind = iKind;
			if (m_LentEnd <= position)
				m_LentEnd = position + 1;
			this->m_Arguments.push_back(pValue);
			return pValue;
		}

		// Kept from call to call; those below m_LentEnd may have something lent.
		tPosition m_First = {};
		std::vector<tPosition> m_Others;
		size_t m_LentEnd = 0;
	};

	// Compiled once, with the call state.
	extern template class CReusableList<CArgumentArray>;
	extern template class CReusableList<CReturnValue>;
	typedef CReusableList<CArgumentArray> CCallArguments;
	typedef CReusableList<CReturnValue> CCallResults;

	// One callable native with its name and argument mask (both owned, either may be null).
	class ScriptFunction
	{
	public:
		ScriptFunction() : m_szName(nullptr), m_szMask(nullptr), m_pfnNative(nullptr), m_pfnModuleNative(nullptr) {}
		ScriptFunction(const TChar* szName, const TChar* szMask, NativeFunction pfnNative,
			ModuleNativeFunction pfnModuleNative = nullptr);
		ScriptFunction(const ScriptFunction& other);
		ScriptFunction(ScriptFunction&& other) noexcept;
		~ScriptFunction();
		ScriptFunction& operator=(const ScriptFunction& other);
		// Frees this function's texts, takes all four fields and leaves the source's texts null.
		ScriptFunction& operator=(ScriptFunction&& other) noexcept;

		// Calls the native with the call state. A native that fails through the
		// thread's SetError text (without the state's Error) has that text kept as
		// the call's error; the thread's text the caller had is left as it was.
		// Without a native: "Cannot call %s" as the call's error text, false.
		bool Call(CNativeState* pState, int argc, void* pUser) const;

		bool IsCallable() const { return m_pfnNative || m_pfnModuleNative; }
		const TChar* GetName() const { return m_szName; }
		const TChar* GetMask() const { return m_szMask; }
		NativeFunction GetNative() const { return m_pfnNative; }
		ModuleNativeFunction GetModuleNative() const { return m_pfnModuleNative; }

		// Required arguments: the mask letters before the first '|' or '*', 't' not counted.
		int CalcArgumentCount() const { return CalcArgumentCount(m_szMask); }
		static int CalcArgumentCount(const TChar* szMask);

		// Frees the texts and forgets both natives.
		void Clear();

		static void SetModuleNativeCaller(ModuleNativeCaller pfnCaller);

	private:
		TChar* m_szName;
		TChar* m_szMask;
		NativeFunction m_pfnNative;
		ModuleNativeFunction m_pfnModuleNative;
	};

	class ReflectedFunction
	{
	public:
		ReflectedFunction() : m_bObsolete(0), m_pUser(nullptr) {}
		bool Call(CNativeState* pState, int argc) const { return m_Function.Call(pState, argc, m_pUser); }

		uint8 m_bObsolete;   // still callable; marked in the documentation
		ScriptFunction m_Function;
		void* m_pUser;
	};

	// Typed access to a vector property of an engine object, beside its getter
	// and setter natives: 'this' comes from the state as for them, the vector
	// goes straight in or out (no argument or result list). Each makes the
	// checks and reports the errors of the native it stands beside, given a
	// value of the property's type. False after recording the error.
	typedef bool (*Vector3Getter)(CNativeState* pState, void* pUser, CVector3D& vec);
	typedef bool (*Vector3Setter)(CNativeState* pState, void* pUser, const CVector3D& vec);

	// The getter native of a typed vector access: its vector as the call's result.
	template<Vector3Getter pfnGet>
	bool Vector3GetterNative(CNativeState* pState, int argc, void* pUser);

	class ReflectedProperty
	{
	public:
		ReflectedProperty()
			: m_ucFlags(0), m_szName(nullptr), m_ucType(ARGUMENT_NIL), m_pUser(nullptr), m_pfnGetVector3(nullptr),
			  m_pfnSetVector3(nullptr)
		{
		}
		~ReflectedProperty();
		ReflectedProperty(const ReflectedProperty&) = delete;
		ReflectedProperty& operator=(const ReflectedProperty&) = delete;

		bool IsReadOnly() const { return !m_Setter.IsCallable(); }
		const TChar* GetName() const { return m_szName; }
		// The getter with no arguments; the setter with the state's arguments (the value).
		bool Get(CNativeState* pState) const { return m_Getter.Call(pState, 0, m_pUser); }
		bool Set(CNativeState* pState) const;
		// Script hosts may read or write a Vec3 property through its typed
		// access, when it has one, in place of the getter or setter: a failure
		// through the thread's SetError text is kept as the call's error, as
		// ScriptFunction::Call keeps it.
		bool HasVector3Getter() const { return m_pfnGetVector3 != nullptr; }
		bool HasVector3Setter() const { return m_pfnSetVector3 != nullptr; }
		bool GetVector3(CNativeState* pState, CVector3D& vec) const;
		bool SetVector3(CNativeState* pState, const CVector3D& vec) const;
		// Gives a Vec3 property its typed access (either may be null).
		void SetVector3Access(Vector3Getter pfnGet, Vector3Setter pfnSet)
		{
			m_pfnGetVector3 = pfnGet;
			m_pfnSetVector3 = pfnSet;
		}

		uint8 m_ucFlags;
		ScriptFunction m_Getter;
		ScriptFunction m_Setter;
		TChar* m_szName;
		uint8 m_ucType;   // eArgumentType, for bindings and documentation
		void* m_pUser;

	private:
		// A typed access failed: one that failed through the thread's
		// last-error text alone has that text as the call's error. False.
		static bool TypedAccessFailed(CNativeState* pState);

		Vector3Getter m_pfnGetVector3;
		Vector3Setter m_pfnSetVector3;
	};

	// Receives the address of a per-VM data word of a class when the class is cleared.
	typedef void (*DestructorProc)(void** ppData);

	// What each script VM keeps with a reflected class (its own class object).
	class ReflectedUserData
	{
	public:
		enum { MAX_ENTRIES = 16 };
		struct tEntry
		{
			uint32 m_uiVMId;
			DestructorProc m_pfnDestructor;
			void* m_pData;
		};

		ReflectedUserData() : m_UserDataCount(0), m_rgUserData() {}
		// Appends an entry and returns the address of its data word; null when full.
		void** AddUserData(uint32 uiVMId, DestructorProc pfnDestructor);
		// The data word of the VM, or null.
		void** GetUserData(uint32 uiVMId);
		// Runs every destructor procedure and empties the table.
		void Clear();

		uint32 m_UserDataCount;
		tEntry m_rgUserData[MAX_ENTRIES];
	};

	class ReflectedClass
	{
	public:
		ReflectedClass(const TChar* szName, ReflectedClass* pBase);
		~ReflectedClass();
		ReflectedClass(const ReflectedClass&) = delete;
		ReflectedClass& operator=(const ReflectedClass&) = delete;

		// A method (its mask begins with 't').
		ReflectedFunction* RegisterFunction(const TChar* szName, const TChar* szMask, NativeFunction pfnNative,
			void* pUser, bool bObsolete = false);
		ReflectedFunction* RegisterFunction(const ScriptFunction* pFunction, void* pUser, bool bObsolete = false);
		// Accessors get the mask "t"; without a setter the property is read-only.
		ReflectedProperty* AddProperty(void* pUser, const TChar* szName, uint8 ucType, NativeFunction pfnGetter,
			NativeFunction pfnSetter);
		ReflectedProperty* AddProperty(void* pUser, const TChar* szName, uint8 ucType, ModuleNativeFunction pfnGetter,
			ModuleNativeFunction pfnSetter);
		// Named after the class; replaces an earlier constructor (and its m_ucComponentsFromNumbers).
		void RegisterConstructor(const TChar* szMask, NativeFunction pfnNative, void* pUser);
		void RegisterConstructor(const TChar* szMask, ModuleNativeFunction pfnNative, void* pUser);
		// The special functions "clone", "move" and "toString" (mask "t"); each replaces an earlier one.
		void RegisterClone(NativeFunction pfnNative, void* pUser) { SetSpecial(m_Clone, ScriptFunction("clone", "t", pfnNative), pUser); }
		void RegisterClone(ModuleNativeFunction pfnNative, void* pUser) { SetSpecial(m_Clone, ScriptFunction("clone", "t", nullptr, pfnNative), pUser); }
		void RegisterMove(NativeFunction pfnNative, void* pUser) { SetSpecial(m_Move, ScriptFunction("move", "t", pfnNative), pUser); }
		void RegisterMove(ModuleNativeFunction pfnNative, void* pUser) { SetSpecial(m_Move, ScriptFunction("move", "t", nullptr, pfnNative), pUser); }
		void RegisterToString(NativeFunction pfnNative, void* pUser) { SetSpecial(m_ToString, ScriptFunction("toString", "t", pfnNative), pUser); }
		void RegisterToString(ModuleNativeFunction pfnNative, void* pUser) { SetSpecial(m_ToString, ScriptFunction("toString", "t", nullptr, pfnNative), pUser); }

		// Searches this class, then its bases; the first exact match wins. None:
		// the last error "Property %s not found." and null.
		ReflectedProperty* GetProperty(const TChar* szName);

		// Whether pClass is pBase or derives from it (a null pClass is neither).
		static bool IsClassOrDerived(const ReflectedClass* pClass, const ReflectedClass* pBase)
		{
			for (; pClass; pClass = pClass->m_pBase)
				if (pClass == pBase)
					return true;
			return false;
		}
		bool IsA(const ReflectedClass* pBase) const { return IsClassOrDerived(this, pBase); }
		// Changes whenever a class is made or deleted, so that what was found
		// of two classes (by their addresses) can be kept until then: a class
		// never changes its base, but a new one may take a deleted one's place.
		static uint64 GetRegistryGeneration() { return s_uiRegistryGeneration; }

		bool HasConstructor() const { return m_Constructor.m_Function.IsCallable(); }
		// A value class whose constructor makes its value of its first n
		// arguments, each a number (float as CheckNumber converts it), zero for
		// those not given, and ignores the rest: n, so that a script host may
		// fill a new value itself when those arguments are numbers (0: a
		// constructor of any other kind). Any other argument goes to the
		// constructor, which tells what is wrong with it.
		uint8 m_ucComponentsFromNumbers = 0;
		const TChar* GetName() const { return m_szName; }
		ReflectedClass* GetBase() const { return m_pBase; }

		// Frees the special functions, deletes methods and properties and runs the
		// VMs' destructor procedures. Name and base stay.
		void Clear();

		Interfaces::IReflectedClass* m_pInterface;
		TChar* m_szName;
		ReflectedClass* m_pBase;
		ReflectedUserData m_UserData;
		ReflectedFunction m_Constructor;
		ReflectedFunction m_Clone;
		ReflectedFunction m_Move;
		ReflectedFunction m_ToString;
		std::vector<ReflectedFunction*> m_Methods;
		std::vector<ReflectedProperty*> m_Properties;

	private:
		static void SetSpecial(ReflectedFunction& special, ScriptFunction&& function, void* pUser);

		static uint64 s_uiRegistryGeneration;
	};

	class ReflectedNamespace
	{
	public:
		explicit ReflectedNamespace(const TChar* szName);
		~ReflectedNamespace();
		ReflectedNamespace(const ReflectedNamespace&) = delete;
		ReflectedNamespace& operator=(const ReflectedNamespace&) = delete;

		// No duplicate check: a name registered twice keeps both records.
		ReflectedFunction* RegisterFunction(const TChar* szName, const TChar* szMask, NativeFunction pfnNative,
			void* pUser, bool bObsolete = false);
		ReflectedFunction* RegisterFunction(const ScriptFunction* pFunction, void* pUser, bool bObsolete = false);
		ReflectedProperty* AddProperty(void* pUser, const TChar* szName, uint8 ucType, NativeFunction pfnGetter,
			NativeFunction pfnSetter);
		ReflectedProperty* AddProperty(void* pUser, const TChar* szName, uint8 ucType, ModuleNativeFunction pfnGetter,
			ModuleNativeFunction pfnSetter);
		// The child of that exact name, created when there is none.
		ReflectedNamespace* AddNamespace(const TChar* szName);
		// Appends a class; "Stream", "Matrix4x4", "Vec2" and "Vec3" also go into the class cache.
		ReflectedClass* NewClass(const TChar* szName, ReflectedClass* pBase);
		// A second script name under which bindings also publish the namespace.
		void SetAlias(const TChar* szAlias);

		const TChar* GetName() const { return m_szName; }
		const TChar* GetAlias() const { return m_szAlias; }

		// Deletes every function, property, class and child namespace; name and alias stay.
		void Clear();

		Interfaces::IReflectedNamespace* m_pInterface;
		TChar* m_szName;
		TChar* m_szAlias;
		std::vector<ReflectedFunction*> m_Functions;
		std::vector<ReflectedProperty*> m_Properties;
		std::vector<ReflectedClass*> m_Classes;
		std::vector<ReflectedNamespace*> m_Namespaces;
		// The value and stream classes created in this namespace (the global
		// namespace's are the ones value conversion and streams use).
		ReflectedClass* m_pStreamClass;
		ReflectedClass* m_pMatrix4x4Class;
		ReflectedClass* m_pVec2Class;
		ReflectedClass* m_pVec3Class;
	};

	// One script language. The scripting root owns its VMs.
	class CScriptingVM
	{
	public:
		virtual ~CScriptingVM() {}
		// Publishes every reflected class; false at the first failure.
		virtual bool DefineClasses() = 0;
		virtual void CollectGarbage() = 0;
		virtual CScriptEnvironment* CreateEnvironment(const TChar* szName) = 0;
		// The bytes the VM's heap holds now (no collection is run); false when the
		// VM cannot tell. For the operator's memory report only, never for scripts.
		virtual bool GetMemoryUsage(uint64& bytes) const { return false; }
		// The file and line of this VM's script code that made the innermost
		// native call under way; false when it cannot tell.
		virtual bool GetCallerPlace(TString& strFile, int& iLine) { return false; }
	};

	// The root of the reflected script API and the home of the script VMs.
	class CScripting
	{
	public:
		enum { MAX_VMS = 16 };
		struct tVM
		{
			uint32 m_uiId;
			CScriptingVM* m_pVM;
		};

		// The global namespace with its children "reflection" and "module" and the
		// "Function" class.
		CScripting();
		// Clears the registry (running the VMs' class destructors while the VMs
		// exist), then deletes the VMs in registration order.
		~CScripting();
		CScripting(const CScripting&) = delete;
		CScripting& operator=(const CScripting&) = delete;

		// Takes ownership of the VM; false (not taken) when the table is full.
		bool AddVM(uint32 uiId, CScriptingVM* pVM);
		CScriptingVM* GetVM(uint32 uiId) const;
		// By the CRC-32 of the name (case kept).
		CScriptingVM* GetVM(const TChar* szName) const;
		// Each VM in registration order; false at the first failure.
		bool DefineAllClasses();
		void CollectGarbage();

		Interfaces::IScripting* m_pInterface;
		uint32 m_VMCount;
		tVM m_rgVMs[MAX_VMS];
		ReflectedNamespace m_Global;
		ReflectedNamespace* m_pReflection;
		ReflectedNamespace* m_pModule;
		ReflectedClass* m_pFunctionClass;
		ReflectedClass* m_pTextReaderClass;
		CDefineHandlers* m_pDefineHandlers;   // owned by the resource manager
	};

	// One call of a native. It lives for one call, usually on the caller's stack;
	// a binding may keep one and Reset it between calls so that the return list
	// keeps its storage. The error is kept per call, so a nested call leaves the
	// outer call's error alone.
	class CNativeState
	{
	public:
		enum { ERROR_SIZE = 1024 };

		CNativeState();
		CNativeState(CScripting* pScripting, CResource* pResource, CArgumentArray* pArguments,
			CBaseObject* pThis = nullptr);
		~CNativeState();
		CNativeState(const CNativeState&) = delete;
		CNativeState& operator=(const CNativeState&) = delete;

		// Ready for another call: no results, no error, no 'this'. The root, the
		// resource and the arguments stay.
		void Reset();

		void SetScripting(CScripting* pScripting) { m_pScripting = pScripting; }
		void SetResource(CResource* pResource) { m_pResource = pResource; }
		// The VM whose script makes the call (none for a call by the engine).
		void SetCaller(CScriptingVM* pCaller) { m_pCaller = pCaller; }
		CScriptingVM* GetCaller() const { return m_pCaller; }
		// The caller keeps ownership of the list; null means no arguments.
		void SetArguments(CArgumentArray* pArguments) { m_pArguments = pArguments; }
		// 'this' as a weak reference: it reads null once the object dies, so a
		// native that calls into scripts (which may let go of it) is safe.
		void SetThis(CBaseObject* pThis)
		{
			m_pLentThis = nullptr;
			m_pThis = pThis;
		}
		// 'this' lent for a call that runs no script: the caller holds a count
		// of the object for the whole call (its script value is on the VM's
		// stack), so the object outlives the call and no weak reference needs
		// to be registered with it and taken back. Reset forgets it.
		void LendThis(CBaseObject* pThis)
		{
			m_pThis = nullptr;
			m_pLentThis = pThis;
		}

		CScripting* GetScripting() const { return m_pScripting; }
		CResource* GetResource() const { return m_pResource; }
		CArgumentArray* GetArguments() const { return m_pArguments; }
		size_t GetArgumentCount() const { return m_pArguments ? m_pArguments->GetCount() : 0; }
		// The n-th argument unchecked; null past the end.
		CArgument* GetArgument(size_t n) const { return m_pArguments ? m_pArguments->Get(n) : nullptr; }
		// 'this' unchecked (null when none or when the object died).
		CBaseObject* GetThis() const { return m_pLentThis ? m_pLentThis : m_pThis.Get(); }
		// 'this' when it is of pClass or derives from it (any class when pClass is null).
		bool GetThis(ReflectedClass* pClass, CBaseObject** ppOut)
		{
			CBaseObject* pThis = GetThis();
			ReflectedClass* pThisClass = pThis ? pThis->GetReflectedClass() : nullptr;
			if (pClass && IsKnownDerived(pThisClass, pClass))
			{
				if (ppOut)
					*ppOut = pThis;
				return true;
			}
			return CheckThisClass(pThis, pThisClass, pClass, ppOut);
		}

		// Typed reads. n counts from 0; a failure records "Expected %s for
		// argument %d" (n + 1) and returns false or null. A missing argument fails
		// every check.
		bool CheckBoolean(size_t n, bool& bValue);
		bool CheckNumber(size_t n, int32& iValue);
		bool CheckNumber(size_t n, uint32& uiValue);
		bool CheckNumber(size_t n, int64& iValue);
		bool CheckNumber(size_t n, uint64& uiValue);
		bool CheckNumber(size_t n, uint8& ucValue);
		bool CheckNumber(size_t n, float& fValue);
		bool CheckNumber(size_t n, double& dValue);
		const TChar* CheckString(size_t n, size_t* pLength = nullptr);
		// A vector value, or an array of exactly 2 (3) numbers.
		bool CheckVector2D(size_t n, CVector2D& vec);
		bool CheckVector3D(size_t n, CVector3D& vec);
		bool CheckMatrix4x4(size_t n, CMatrix4x4& mat);
		// An object of pClass or derived; with bOptional null and undefined are
		// accepted too (the result is then null).
		bool CheckClass(ReflectedClass* pClass, size_t n, bool bOptional, CBaseObject** ppOut);
		CBaseObject* CheckReferenceable(size_t n);
		CFunction* CheckFunction(size_t n);
		// The stream of a Stream object; "Stream closed" once the script closed it.
		Stream* CheckStream(size_t n);

		// Records the call's error (cut to ERROR_SIZE - 1 bytes), sets the error
		// flag and returns false.
		bool Error(const TChar* szFormat, ...) TAVRIN_PRINTF(2, 3);
		bool ErrorV(const TChar* szFormat, va_list args);
		// For a native that calls into scripts (triggers an event, runs a
		// command, starts a resource): false with ScriptLimits::NESTED_CALLS_ERROR
		// as the call's error when the calls under way leave room for no more, so
		// that the calling script fails at its own place instead of the nested
		// calls being dropped without a word.
		bool CheckNestedCall();
		bool HasError() const { return m_bError != 0; }
		// The call's error text: the native's Error, a SetError text it failed
		// with, or "Cannot call %s"; empty when none.
		const TChar* GetError() const { return m_szError; }
		// Records a text as the call's error without setting the flag.
		void SetErrorText(const TChar* szText);

		// Results: the first is the call's result.
		CReturnValue& GetReturnValue() { return m_ReturnValue; }
		CArgument* GetReturnArgument() const { return m_ReturnValue.GetReturnArgument(); }
		void Return(CArgument* pArgument) { m_ReturnValue.Add(pArgument); }
		void ReturnAndOwn(CArgument* pArgument) { m_ReturnValue.AddAndOwn(pArgument); }
		void ReturnNull() { m_ReturnValue.AddNull(); }
		void ReturnUndefined() { m_ReturnValue.AddUndefined(); }
		void ReturnBoolean(bool bValue) { m_ReturnValue.AddBoolean(bValue); }
		// Plain results are lent to the result list (kept from call to call).
		void ReturnNumber(int32 iValue) { m_ReturnValue.LendInteger(iValue); }
		void ReturnNumber(int64 iValue) { m_ReturnValue.AddNumber(iValue); }
		void ReturnNumber(float fValue) { m_ReturnValue.LendFloat(fValue); }
		void ReturnNumber(double dValue) { m_ReturnValue.LendDouble(dValue); }
		void ReturnString(const TChar* szText) { m_ReturnValue.LendString(szText, szText ? strlen(szText) : 0); }
		void ReturnString(const TChar* pText, size_t length) { m_ReturnValue.LendString(pText, length); }
		void ReturnObject(CBaseObject* pObject) { m_ReturnValue.AddObject(pObject); }
		void ReturnVector2D(const CVector2D& vec) { m_ReturnValue.LendVector2D(vec); }
		void ReturnVector3D(const CVector3D& vec) { m_ReturnValue.LendVector3D(vec); }
		void ReturnMatrix4x4(const CMatrix4x4& mat) { m_ReturnValue.LendMatrix4x4(mat); }
		// A new Stream object holding the stream (none for null), owned by the return list.
		void ReturnStream(Stream* pStream);

	private:
		bool TypeError(const TChar* szWord, size_t n);

		// The class checks of 'this' found true, kept from call to call: a
		// script works on objects of a few classes through members of a few
		// classes, so the same pairs come again and again, and the walk up the
		// class chain is made once per pair (until a class is made or deleted).
		enum { CLASS_CHECKS = 4 };
		struct tClassCheck
		{
			const ReflectedClass* m_pClass;
			const ReflectedClass* m_pBase;
			uint64 m_uiGeneration;
		};
		tClassCheck& ClassCheckSlot(const ReflectedClass* pClass, const ReflectedClass* pBase)
		{
			uintptr_t key = reinterpret_cast<uintptr_t>(pClass) ^ reinterpret_cast<uintptr_t>(pBase);
			return m_rgClassChecks[(key >> 4 ^ key >> 8) % CLASS_CHECKS];
		}
		// Whether pClass was found to be pBase or derived from it since the
		// last class was made or deleted (a null pClass never was).
		bool IsKnownDerived(const ReflectedClass* pClass, const ReflectedClass* pBase)
		{
			const tClassCheck& check = ClassCheckSlot(pClass, pBase);
			return check.m_pClass == pClass && check.m_pBase == pBase && pClass &&
				check.m_uiGeneration == ReflectedClass::GetRegistryGeneration();
		}
		// GetThis past the kept checks, given 'this' and its class: every check
		// made, every error reported, and a class check found true kept.
		bool CheckThisClass(CBaseObject* pThis, ReflectedClass* pThisClass, ReflectedClass* pClass, CBaseObject** ppOut);

		CScripting* m_pScripting;
		CResource* m_pResource;
		CScriptingVM* m_pCaller;
		CArgumentArray* m_pArguments;
		CCallResults m_ReturnValue;
		uint8 m_bError;
		Weak<CBaseObject> m_pThis;
		CBaseObject* m_pLentThis;   // set instead of m_pThis by LendThis
		tClassCheck m_rgClassChecks[CLASS_CHECKS] = {};
		TChar m_szError[ERROR_SIZE];
	};

	inline bool ReflectedProperty::GetVector3(CNativeState* pState, CVector3D& vec) const
	{
		return m_pfnGetVector3(pState, m_pUser, vec) || TypedAccessFailed(pState);
	}

	inline bool ReflectedProperty::SetVector3(CNativeState* pState, const CVector3D& vec) const
	{
		return m_pfnSetVector3(pState, m_pUser, vec) || TypedAccessFailed(pState);
	}

	template<Vector3Getter pfnGet>
	bool Vector3GetterNative(CNativeState* pState, int, void* pUser)
	{
		CVector3D vec;
		if (!pfnGet(pState, pUser, vec))
			return false;
		pState->ReturnVector3D(vec);
		return true;
	}

	namespace Reflection
	{
		// The value standing for an object in a call: Vec2, Vec3 and Matrix4x4
		// objects (or objects of classes derived from them) by value, every other
		// object by reference. Owned by the caller; nil for a null object.
		CArgument* ToArgument(CBaseObject* pObject, CScripting* pScripting);
		// An instance made by the class constructor, owned by the caller; null with
		// the thread's last error set on failure.
		CBaseObject* Construct(CScripting* pScripting, ReflectedClass* pClass);
		// The other way round for vector and matrix values: a new Vec2, Vec3 or
		// Matrix4x4 object holding the argument's value (owned by the caller);
		// null for other kinds, or when the class is missing or makes no such object.
		CBaseObject* ConstructValueObject(CScripting* pScripting, const CArgument* pArgument);

		// Registers the global "collectAllGarbage" function.
		void RegisterGarbageFunction(CScripting* pScripting);
		// Registers clone, move, tostring, createFunction and call in the
		// "reflection" namespace.
		void RegisterReflectionFunctions(CScripting* pScripting);
		// Runs the CFunction given as the user pointer with all arguments and
		// returns a copy of its first result.
		bool FunctionCallback(CNativeState* pState, int argc, void* pUser);
	}
}
