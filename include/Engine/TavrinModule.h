#pragma once
// The binary interface between the server and its native modules (version 1.1).
//
// A module is a shared library built on its own; it never sees engine classes.
// It talks to the server only through the counted interfaces declared here,
// obtained by 128-bit identifiers. Each interface is a table of virtual
// operations whose slot order is fixed: never reorder, insert or remove an
// operation, or modules built against an earlier copy of this header break.
// This header depends on nothing but the C++ standard library; a module needs
// no other header of the server and links against nothing of it.
// examples/module in the server's sources is a complete module to start from.
//
// Finding the file
//   server.xml names each module:  <modules><module src="modules/mymodule"/></modules>
//   The server appends ".so" and hands "modules/mymodule.so" to dlopen() as
//   written, with immediate binding (RTLD_NOW). A path with a '/' in it is
//   taken relative to the server's working directory (not the folder of the
//   program or of server.xml); an absolute path is taken as it is. A name
//   without any '/' ("mymodule") is searched only where the system loader
//   looks for libraries (LD_LIBRARY_PATH, the loader cache, /usr/lib, ...),
//   never in the working directory: write "./mymodule" for a file there.
//   When dlopen() fails (no such file, a missing library the module needs, an
//   unresolved symbol) the server logs "Module NAME failed to load!" and on
//   the next line "Module NAME: " with the system loader's reason.
//
// Entry points (mark each with TAVRIN_MODULE_EXPORT; this header declares
// them with C linkage, so the definitions must match these declarations):
//   TAVRIN_MODULE_EXPORT const char* MODULE_NAME = "name";                (optional)
//   TAVRIN_MODULE_EXPORT void* RegisterModule(void* pNamespaceHandle,
//       Tavrin3D::Interfaces::IModuleInterface* pInterface);             (required)
//   TAVRIN_MODULE_EXPORT void UnregisterModule(void* pRegistered);       (optional)
// Other functions a module exports for its own purposes get C++ linkage from
// TAVRIN_MODULE_EXPORT; give them extern "C" themselves if they need plain names.
//
// Lifecycle (everything runs on the server's main thread)
//   1. The server loads the modules while it reads server.xml, in the order
//      given, before any resource starts.
//   2. With MODULE_NAME the namespace module.<MODULE_NAME> is created and
//      pNamespaceHandle is the server's own handle for it: opaque, not an
//      interface; never dereference it. Without MODULE_NAME it is null.
//   3. RegisterModule calls pInterface->SetInternalName("name") (the same
//      name as MODULE_NAME, or module.<MODULE_NAME> stays an empty second
//      namespace) and then GetNamespace to get module.<name>, and
//      registers there everything scripts will see: functions, properties,
//      classes (NewClass), constants (GetScripting, GetDefineHandlers).
//      Register everything now: once every module is loaded each script
//      language publishes the registry, and later registrations reach no script.
//   4. To refuse loading, RegisterModule calls pInterface->SetError("why");
//      the server logs "Module NAME failed to register: why" and never calls
//      UnregisterModule. Otherwise its result is kept for UnregisterModule.
//      A module that keeps pInterface beyond RegisterModule must AddRef it.
//   5. Natives run when scripts call them. The INativeState they get is valid
//      for that call only: neither keep it nor Release it. No C++ exception
//      may leave a native or callback: it would cross the script languages.
//   6. At shut-down, after every resource stopped, UnregisterModule(result)
//      runs, modules in load order, while the registry and the script
//      languages still exist: release every interface the module still holds.
//      Destructor callbacks (IBaseObject::AddDestructor) of objects that
//      scripts still held may run after UnregisterModule, while the script
//      languages close; the library is closed only after that.
//
// Where scripts find what a module registers, for SetInternalName("name"):
//   function f           Lua, JavaScript, Squirrel: module.name.f(...)
//   property p           module.name.p (read; assigned when it has a setter)
//   class C              Lua and Squirrel: module.name.C(...); JavaScript:
//                        new module.name.C(...); methods: obj:m(...) in Lua,
//                        obj.m(...) in JavaScript and Squirrel; properties obj.p
//   constant K           a global K in every resource, in every language
//   child namespace n    module.name.n (AddNamespace), and so on down
// A native that returns false raises the text it gave to SetError (or the
// message of the failed Check*) as a script error in the calling language:
// a Lua error, a JavaScript exception, a Squirrel exception. Only the first
// Return* of a call reaches the script.
//
// Argument masks (RegisterFunction, RegisterConstructor): one letter per
// parameter, for documentation (dumpdoc) and a function's declared arity in
// JavaScript; they are not checked when a script calls. Read each argument
// with INativeState::Check*, which reports wrong types.
//   t  the instance (this) of a method; first, not counted as a parameter
//   i  integer        f  number          s  string        b  boolean
//   v  Vec3           z  Vec2            x  object (any object or element)
//   c  callable       .  any value
//   |  every parameter after it is optional
//   *  any number of further arguments
// Examples: "ii" two integers; "s|i" a string and an optional integer;
// "t" a method without parameters; "tf" a method taking a number; "*" anything.
// Property accessors and the clone, move and toString functions need no mask.
//
// Property types (AddProperty's ucType) are the value types of eValueType
// below. dumpdoc shows them (VALUE_NIL as "void"; arrays, dictionaries and
// undefined without a type); nothing checks them. A property's getter returns
// the value with one Return*; its setter (null for a read-only property) reads
// the new value as argument 0. Class accessors find their object with
// INativeState::GetThis or CheckThis.
//
// Every operation that hands out an interface hands out one new reference,
// which the module releases.
#include <cstddef>
#include <cstdint>

namespace Tavrin3D
{
	namespace Interfaces
	{
		// 16 bytes: two little-endian 64-bit words.
		struct tUUID
		{
			uint64_t m_ullFirst;
			uint64_t m_ullSecond;
		};

		static_assert(sizeof(tUUID) == 16, "identifiers are 16 bytes");

		inline bool operator==(const tUUID& a, const tUUID& b)
		{
			return a.m_ullFirst == b.m_ullFirst && a.m_ullSecond == b.m_ullSecond;
		}
		inline bool operator!=(const tUUID& a, const tUUID& b) { return !(a == b); }

		constexpr tUUID ID_Argument = {0x4b9d425ef3903bdbULL, 0x63bf02c5106b1bacULL};
		constexpr tUUID ID_Function = {0x4d411f064bcab029ULL, 0x01b55077d2212596ULL};
		constexpr tUUID ID_BaseObject = {0x4373e58f8d078537ULL, 0x1574e6092d5d8784ULL};
		constexpr tUUID ID_Dictionary = {0x46d5376ad2218297ULL, 0x34663bbf43fc8493ULL};
		constexpr tUUID ID_NativeState = {0x4a8c898571b5c863ULL, 0xf978ee4a26f568bcULL};
		constexpr tUUID ID_Array = {0x401e9b8ab82bef65ULL, 0x8a5ea65df0aedf93ULL};
		constexpr tUUID ID_Stream = {0x42513e2136d26f66ULL, 0xae9ccb1dd0918b85ULL};
		constexpr tUUID ID_Scripting = {0x41a95c90c12d55c6ULL, 0xa5405c71e25e43aaULL};
		constexpr tUUID ID_DefineHandlers = {0x448973920562748aULL, 0xc8a27f326010f5b2ULL};
		constexpr tUUID ID_ReflectedClass = {0x40ff98860ba8f85dULL, 0x8a6d9a1fcb90f08cULL};
		constexpr tUUID ID_ArgumentFactory = {0x4dfd6d9f4ac30720ULL, 0xd1d03d026a6d80bcULL};
		constexpr tUUID ID_ModuleInterface = {0x4638fd5af854dda8ULL, 0x578de558fd7191b3ULL};
		constexpr tUUID ID_ReflectedNamespace = {0x46076fe27236c5a7ULL, 0xaf241140bf9d07b7ULL};

		// Result codes of the operations.
		typedef int32_t Result;
		enum eResult : int32_t
		{
			RESULT_OK = 0,                 // success; "yes" for IsA and ToBoolean
			RESULT_NO = 1,                 // "no" for IsA and ToBoolean; GetAPIVersion and SetError
			RESULT_FAILED = -1,            // failed (the error text says why)
			RESULT_NOT_SUPPORTED = -2,     // not supported, or the slot is already taken
			RESULT_CREATE_FAILED = -3,     // the record could not be made
			RESULT_OUT_OF_RANGE = -4,      // index or level out of range
			RESULT_NOT_FOUND = -5,         // identifier not served, or the thing is absent
			RESULT_NULL_POINTER = -6,      // a required pointer argument is null
			RESULT_ALREADY_RETURNED = -7,  // a value was already returned; or there is no such value
		};

		enum { API_VERSION_MAJOR = 1, API_VERSION_MINOR = 1 };

		// Value types: what IArgument::GetType answers, and the ucType of
		// AddProperty. Script integers arrive as VALUE_INT32 up to 2147483646 and
		// as VALUE_INT64 above (Lua, Squirrel); JavaScript numbers arrive as
		// VALUE_INT32 when they are whole 32-bit values, else as VALUE_DOUBLE.
		// The three script references hold a script value as it is, where no
		// other type fits (a JavaScript object that is not an array, a Lua
		// coroutine): a module can only pass them on.
		enum eValueType : uint8_t
		{
			VALUE_NIL = 0,
			VALUE_BOOLEAN = 1,
			VALUE_STRING = 2,
			VALUE_TABLE = 3,          // not made by the server
			VALUE_INT32 = 4,
			VALUE_FLOAT = 5,          // single precision
			VALUE_NETOBJECT = 6,      // a networked element (an object too)
			VALUE_OBJECT = 7,
			VALUE_VECTOR2D = 8,
			VALUE_VECTOR3D = 9,
			VALUE_VECTOR4D = 10,      // no value of this type exists
			VALUE_MATRIX4X4 = 11,
			VALUE_UNDEFINED = 12,
			VALUE_LUA_REFERENCE = 13,
			VALUE_JS_VALUE = 14,
			VALUE_INT64 = 15,
			VALUE_DOUBLE = 16,
			VALUE_ARRAY = 17,
			VALUE_DICTIONARY = 18,    // string keys
			VALUE_FUNCTION = 19,      // a callable (IFunction)
			VALUE_SQUIRREL_REFERENCE = 20,
			VALUE_BYTES = 21,
		};

		class INativeState;
		class IArgument;
		class IArgumentFactory;
		class IArray;
		class IDictionary;
		class IBaseObject;
		class IStream;
		class IFunction;
		class IReflectedNamespace;
		class IReflectedClass;
		class IScripting;
		class IDefineHandlers;
		class IModuleInterface;

		// A module native: the call state, the argument count and the user pointer
		// given at registration. False after INativeState::SetError (or a failed Check*).
		typedef bool (*ModuleNative)(INativeState* pState, int argc, void* pUser);
		// Runs once when an object with a module destructor dies; the view is only
		// valid during the call.
		typedef void (*ModuleDestructor)(IBaseObject* pObject, void* pUser);

		// The entry points a module exports.
		typedef void* (*RegisterModuleProc)(void* pNamespaceHandle, IModuleInterface* pInterface);
		typedef void (*UnregisterModuleProc)(void* pRegistered);

		// Slots 0 to 2 of every interface. The destructor is not part of the
		// table: views are destroyed by their last Release.
		class IUnknown
		{
		public:
			virtual Result GetInterface(const tUUID& id, void** ppOut) = 0;
			virtual uint32_t AddRef() = 0;
			virtual uint32_t Release() = 0;

		protected:
			~IUnknown() {}
		};

		class IModuleInterface : public IUnknown
		{
		public:
			virtual Result GetAPIVersion(unsigned& uiMajor, unsigned& uiMinor) = 0;
			virtual Result CreateInstance(const tUUID& id, void** ppOut) = 0;
			virtual Result GetScripting(IScripting** ppOut) = 0;
			virtual Result GetNamespace(IReflectedNamespace** ppOut) = 0;
			virtual Result SetInternalName(const char* szName) = 0;
			// Levels: 0 none, 1 verbose, 2 debug, 3 info, 4 warning, 5 error, 6 critical.
			virtual Result Log(unsigned uiLevel, const char* szText) = 0;
			virtual Result SetError(const char* szText) = 0;
			virtual const char* GetError() = 0;

		protected:
			~IModuleInterface() {}
		};

		class INativeState : public IUnknown
		{
		public:
			// Formats like printf (checked at compile time; attributes do not change the slot).
			virtual Result SetError(const char* szFormat, ...) __attribute__((format(printf, 2, 3))) = 0; // 3
			virtual Result GetArgument(size_t n, IArgument** ppOut) = 0;                              // 4
			virtual bool CheckBoolean(size_t n, bool& bValue) = 0;                                    // 5
			virtual bool CheckInt32(size_t n, int& iValue) = 0;                                       // 6
			virtual bool CheckUInt32(size_t n, unsigned int& uiValue) = 0;                            // 7
			virtual bool CheckInt64(size_t n, long& iValue) = 0;                                      // 8
			virtual bool CheckUInt64(size_t n, unsigned long& uiValue) = 0;                           // 9
			virtual bool CheckSingle(size_t n, float& fValue) = 0;                                    // 10
			virtual bool CheckDouble(size_t n, double& dValue) = 0;                                   // 11
			virtual const char* CheckString(size_t n, size_t* pLength) = 0;                           // 12
			virtual bool CheckVector2D(size_t n, float& x, float& y) = 0;                             // 13
			virtual bool CheckVector3D(size_t n, float& x, float& y, float& z) = 0;                   // 14
			virtual bool CheckVector4D(size_t n, float& x, float& y, float& z, float& w) = 0;         // 15
			virtual bool CheckMatrix4x4(size_t n, float* pfMatrix) = 0;                               // 16
			virtual bool CheckClass(IReflectedClass* pClass, size_t n, bool bOptional, IBaseObject** ppOut) = 0; // 17
			virtual bool CheckObject(size_t n, IBaseObject** ppOut) = 0;                              // 18
			virtual bool CheckFunction(size_t n, IFunction** ppOut) = 0;                              // 19
			virtual bool CheckStream(size_t n, IStream** ppOut) = 0;                                  // 20
			virtual bool CheckThis(IBaseObject** ppOut, IReflectedClass* pClass) = 0;                 // 21
			virtual Result GetThis(IBaseObject** ppOut, IReflectedClass* pClass) = 0;                 // 22
			virtual Result Return(IArgument* pArgument) = 0;                                          // 23
			virtual Result ReturnNull() = 0;                                                          // 24
			virtual Result ReturnUndefined() = 0;
			virtual Result ReturnBoolean(bool bValue) = 0;
			virtual Result ReturnString(const char* pText, size_t length) = 0;
			virtual Result ReturnStringZ(const char* szText) = 0;
			virtual Result ReturnInt32(int iValue) = 0;
			virtual Result ReturnUInt32(unsigned int uiValue) = 0;
			virtual Result ReturnInt64(long iValue) = 0;
			virtual Result ReturnUInt64(unsigned long uiValue) = 0;
			virtual Result ReturnSingle(float fValue) = 0;
			virtual Result ReturnDouble(double dValue) = 0;
			virtual Result ReturnVector2D(float x, float y) = 0;
			virtual Result ReturnVector3D(float x, float y, float z) = 0;
			virtual Result ReturnVector4D(float x, float y, float z, float w) = 0;
			virtual Result ReturnMatrix4x4(const float* pfMatrix) = 0;                                // 38
			virtual Result ReturnObject(IBaseObject* pObject) = 0;                                    // 39
			virtual Result ReturnStream(IStream* pStream) = 0;                                        // 40

		protected:
			~INativeState() {}
		};

		class IArgument : public IUnknown
		{
		public:
			virtual Result Clone(IArgument** ppOut) = 0;                                              // 3
			virtual uint8_t GetType() = 0;
			virtual const char* GetTypeName() = 0;
			virtual bool IsNull() = 0;                                                                // 6
			virtual bool IsBoolean() = 0;
			virtual bool IsString() = 0;
			virtual bool IsObject() = 0;
			virtual bool IsVector2D() = 0;
			virtual bool IsVector3D() = 0;
			virtual bool IsVector4D() = 0;
			virtual bool IsMatrix4x4() = 0;
			virtual bool IsNumber() = 0;
			virtual bool IsArray() = 0;
			virtual bool IsDictionary() = 0;
			virtual bool IsFunction() = 0;                                                            // 17
			virtual Result ToBoolean() = 0;                                                           // 18
			virtual Result ToString(const char** ppText, size_t* pLength) = 0;
			virtual Result ToObject(IBaseObject** ppOut, IReflectedClass* pClass) = 0;
			virtual Result ToVector2D(float& x, float& y) = 0;
			virtual Result ToVector3D(float& x, float& y, float& z) = 0;
			virtual Result ToVector4D(float& x, float& y, float& z, float& w) = 0;
			virtual Result ToMatrix4x4(float* pfMatrix) = 0;                                          // 24
			virtual Result ToInt32(int& iValue) = 0;                                                  // 25
			virtual Result ToUInt32(unsigned int& uiValue) = 0;
			virtual Result ToInt64(long& iValue) = 0;
			virtual Result ToUInt64(unsigned long& uiValue) = 0;
			virtual Result ToSingle(float& fValue) = 0;
			virtual Result ToDouble(double& dValue) = 0;                                              // 30
			virtual Result ToFunction(IFunction** ppOut) = 0;                                         // 31
			virtual Result ToStream(IStream** ppOut) = 0;                                             // 32

		protected:
			~IArgument() {}
		};

		class IArgumentFactory : public IUnknown
		{
		public:
			virtual Result CreateNull(IArgument** ppOut) = 0;                                         // 3
			virtual Result CreateBoolean(IArgument** ppOut, bool bValue) = 0;
			virtual Result CreateString(IArgument** ppOut, const char* pText, size_t length) = 0;
			virtual Result CreateStringZ(IArgument** ppOut, const char* szText) = 0;
			virtual Result CreateObject(IArgument** ppOut, IBaseObject* pObject) = 0;
			virtual Result CreateVector2D(IArgument** ppOut, float x, float y) = 0;
			virtual Result CreateVector3D(IArgument** ppOut, float x, float y, float z) = 0;
			virtual Result CreateVector4D(IArgument** ppOut, float x, float y, float z, float w) = 0;
			virtual Result CreateMatrix4x4(IArgument** ppOut, const float* pfMatrix) = 0;
			virtual Result CreateInt32(IArgument** ppOut, int iValue) = 0;
			virtual Result CreateUInt32(IArgument** ppOut, unsigned int uiValue) = 0;
			virtual Result CreateInt64(IArgument** ppOut, long iValue) = 0;
			virtual Result CreateUInt64(IArgument** ppOut, unsigned long uiValue) = 0;
			virtual Result CreateSingle(IArgument** ppOut, float fValue) = 0;
			virtual Result CreateDouble(IArgument** ppOut, double dValue) = 0;
			virtual Result CreateArray(IArgument** ppOut) = 0;
			virtual Result CreateDictionary(IArgument** ppOut) = 0;
			virtual Result CreateUndefined(IArgument** ppOut) = 0;
			virtual Result CreateFunction(IArgument** ppOut, IScripting* pScripting, ModuleNative pfnNative, void* pUser) = 0; // 21

		protected:
			~IArgumentFactory() {}
		};

		class IArray : public IUnknown
		{
		public:
			virtual size_t GetCount() = 0;
			virtual Result GetAt(size_t n, IArgument** ppOut) = 0;
			virtual Result Clear() = 0;
			virtual Result Resize(size_t n) = 0;
			virtual Result Insert(IArgument* pArgument) = 0;
			virtual Result Move(IArray* pDest) = 0;

		protected:
			~IArray() {}
		};

		class IDictionary : public IUnknown
		{
		public:
			virtual Result Clear() = 0;
			virtual Result Resize(size_t n) = 0;
			virtual Result Remove(const char* szKey) = 0;
			virtual Result Get(const char* szKey, IArgument** ppOut) = 0;
			virtual Result Set(const char* szKey, IArgument* pValue) = 0;

		protected:
			~IDictionary() {}
		};

		class IBaseObject : public IUnknown
		{
		public:
			virtual Result SetPrivate(void* pPrivate) = 0;
			virtual void* GetPrivate() = 0;
			virtual Result IsA(IReflectedClass* pClass) = 0;
			virtual Result AddDestructor(ModuleDestructor pfnCallback, void* pUser) = 0;
			virtual Result AssignClass(IReflectedClass* pClass) = 0;
			virtual Result GetReflectedClass(IReflectedClass** ppOut) = 0;

		protected:
			~IBaseObject() {}
		};

		// No operations of its own in this version.
		class IStream : public IUnknown
		{
		protected:
			~IStream() {}
		};

		class IFunction : public IUnknown
		{
		public:
			virtual Result Call(IArray* pArguments, IArray* pResults) = 0;

		protected:
			~IFunction() {}
		};

		class IReflectedNamespace : public IUnknown
		{
		public:
			virtual Result Clear() = 0;
			virtual Result GetNamespace(const char* szName, IReflectedNamespace** ppOut) = 0;
			virtual Result AddNamespace(const char* szName, IReflectedNamespace** ppOut) = 0;
			virtual Result RegisterFunction(const char* szName, const char* szMask, ModuleNative pfnNative, void* pUser) = 0;
			virtual Result AddProperty(void* pUser, const char* szName, unsigned char ucType, ModuleNative pfnGetter,
				ModuleNative pfnSetter) = 0;
			virtual Result NewClass(IReflectedClass** ppOut, const char* szName, IReflectedClass* pBase) = 0;
			virtual const char* GetName() = 0;

		protected:
			~IReflectedNamespace() {}
		};

		class IReflectedClass : public IUnknown
		{
		public:
			virtual const char* GetName() = 0;
			virtual Result Clear() = 0;
			virtual Result IsA(IReflectedClass* pOther) = 0;
			virtual Result RegisterConstructor(const char* szMask, ModuleNative pfnNative, void* pUser) = 0;
			virtual Result RegisterClone(ModuleNative pfnNative, void* pUser) = 0;
			virtual Result RegisterMove(ModuleNative pfnNative, void* pUser) = 0;
			virtual Result RegisterToString(ModuleNative pfnNative, void* pUser) = 0;
			virtual Result RegisterFunction(const char* szName, const char* szMask, ModuleNative pfnNative, void* pUser) = 0;
			virtual Result AddProperty(void* pUser, const char* szName, unsigned char ucType, ModuleNative pfnGetter,
				ModuleNative pfnSetter) = 0;

		protected:
			~IReflectedClass() {}
		};

		class IScripting : public IUnknown
		{
		public:
			virtual Result GetGlobal(IReflectedNamespace** ppOut) = 0;
			virtual Result CollectGarbage() = 0;
			virtual Result GetDefineHandlers(IDefineHandlers** ppOut) = 0;

		protected:
			~IScripting() {}
		};

		class IDefineHandlers : public IUnknown
		{
		public:
			virtual Result DefineSigned(const char* szName, int iValue) = 0;
			virtual Result DefineUnsigned(const char* szName, unsigned int uiValue) = 0;

		protected:
			~IDefineHandlers() {}
		};
	}
}

// Makes a module's entry points visible to the server's dlsym(), also when the
// module is built with -fvisibility=hidden. It holds no extern "C": that, on a
// variable with an initialiser, draws a warning from g++. The entry points get
// their C linkage from the declarations below instead.
#define TAVRIN_MODULE_EXPORT __attribute__((visibility("default")))

extern "C"
{
	TAVRIN_MODULE_EXPORT extern const char* MODULE_NAME;
	TAVRIN_MODULE_EXPORT void* RegisterModule(void* pNamespaceHandle, Tavrin3D::Interfaces::IModuleInterface* pInterface);
	TAVRIN_MODULE_EXPORT void UnregisterModule(void* pRegistered);
}
