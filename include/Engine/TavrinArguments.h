#pragma once
// Variant arguments: the counted value type that crosses every script call,
// event, timer, command and network event, and its binary encoding.
#include <unordered_map>
#include <vector>
#include "TavrinObject.h"
#include "TavrinMath.h"

namespace Tavrin3D
{
	class Stream;
	class CArgumentArray;
	class CReturnValue;
	namespace Interfaces
	{
		class IArgument;
		class IArray;
		class IDictionary;
	}

	enum eArgumentType : uint8
	{
		ARGUMENT_NIL = 0,
		ARGUMENT_BOOLEAN = 1,
		ARGUMENT_STRING = 2,
		ARGUMENT_TABLE = 3,
		ARGUMENT_INTEGER = 4,
		ARGUMENT_FLOAT = 5,
		ARGUMENT_NETOBJECT = 6,
		ARGUMENT_OBJECT = 7,
		ARGUMENT_VECTOR2D = 8,
		ARGUMENT_VECTOR3D = 9,
		ARGUMENT_VECTOR4D = 10,
		ARGUMENT_MATRIX4X4 = 11,
		ARGUMENT_UNDEFINED = 12,
		ARGUMENT_LUAREF = 13,
		ARGUMENT_JSVALUE = 14,
		ARGUMENT_LONGINTEGER = 15,
		ARGUMENT_DOUBLE = 16,
		ARGUMENT_ARRAY = 17,
		ARGUMENT_MAP = 18,
		ARGUMENT_FUNCTION = 19,
		ARGUMENT_SQREF = 20,
		ARGUMENT_BYTES = 21,
		ARGUMENT_TYPE_COUNT = 22,
	};

	// Names of the tags ("ARGUMENT_NIL", ...) and the words scripts and messages show ("null", ...).
	extern const TChar* const g_rgpszArgumentTypes[ARGUMENT_TYPE_COUNT];
	extern const TChar* const g_rgpszArgumentTypeNames[ARGUMENT_TYPE_COUNT];
	// Table lookups that answer "unknown" for a tag outside the tables.
	const TChar* GetArgumentTypeName(uint32 type);
	const TChar* GetArgumentTypeWord(uint32 type);

	// Containers nested deeper than this are neither read, written nor measured.
	enum { MAX_ARGUMENT_DEPTH = 64 };
	// A value whose binary form would be longer is neither measured nor
	// written (a value that holds one part in many places is written out
	// whole each time).
	constexpr size_t MAX_BINARY_VALUE_BYTES = (size_t)32 << 20;

	// The copies made so far in one clone of the parts a value holds in more
	// than one place (not owned).
	typedef std::unordered_map<const CArgument*, CArgument*> tArgumentClones;
	// The binary format counts array elements in one byte.
	enum { MAX_BINARY_ARRAY_COUNT = 255 };

	// A script callable held by the engine (a Lua, JavaScript or Squirrel function).
	class CFunction : public CBaseObject
	{
	public:
		virtual bool Call(CArgumentArray* pArguments, CReturnValue* pReturn) = 0;
	};

	// The counted variant. The tag selects the subclass and so the payload; a typed
	// read of another tag is a programming error, reported by an assertion, and
	// leaves the target untouched.
	class CArgument : public CRefCounted
	{
	public:
		// A nil value.
		CArgument() : CArgument(ARGUMENT_NIL) {}
		virtual ~CArgument() {}
		CArgument(const CArgument&) = delete;
		CArgument& operator=(const CArgument&) = delete;

		// Values are made and dropped on every script call: small ones come from a
		// per-thread free list instead of the heap.
		static void* operator new(size_t size);
		static void operator delete(void* p, size_t size);

		// Networked-object values (tag 6) are made by the networking layer, which
		// installs the maker of an empty one for the binary readers. The container
		// gives it its context (the object registry) before it reads.
		typedef CArgument* (*NetObjectFactory)();
		static void SetNetObjectFactory(NetObjectFactory pfnFactory);

		// Binary body (the tag is written by the container around it).
		virtual bool Read(Stream* pStream);
		virtual bool GetSize(size_t& size);
		virtual bool Write(Stream* pStream);
		// A copy owned by the caller, or null when the value cannot be copied.
		virtual CArgument* Clone();

		// The bytes argument values hold now over every thread (their blocks,
		// texts and buffers), and the most they held since the last call of
		// TakePeakHeldBytes: what the heap return counts beside the script heaps.
		static uint64 GetHeldBytes();
		static uint64 TakePeakHeldBytes();

		// The same with the nesting level of this value (1 for a top-level value);
		// containers refuse levels above MAX_ARGUMENT_DEPTH.
		virtual bool ReadAtDepth(Stream* pStream, uint32 iDepth) { return Read(pStream); }
		virtual bool GetSizeAtDepth(size_t& size, uint32 iDepth) { return GetSize(size); }
		virtual bool WriteAtDepth(Stream* pStream, uint32 iDepth) { return Write(pStream); }

		// A new empty value of the tag for the stream readers; null for the tags that
		// cannot be made empty (object kinds, language references, table, Vector4D).
		static CArgument* Create(uint32 type);

		eArgumentType GetType() const { return m_eType; }
		const TChar* GetTypeName() const { return GetArgumentTypeWord(m_eType); }

		// Opaque resolver of network ids (the networked-object registry); handed to
		// every element read into a container and kept by clones.
		void* GetContext() const { return m_pContext; }
		void SetContext(void* pContext) { m_pContext = pContext; }

		Interfaces::IArgument* GetCachedArgumentInterface() const { return m_pArgumentInterface; }
		void SetCachedArgumentInterface(Interfaces::IArgument* p) { m_pArgumentInterface = p; }

		bool IsNull() const { return m_eType == ARGUMENT_NIL; }
		bool IsUndefined() const { return m_eType == ARGUMENT_UNDEFINED; }
		bool IsBoolean() const { return m_eType == ARGUMENT_BOOLEAN; }
		bool IsString() const { return m_eType == ARGUMENT_STRING; }
		bool IsNumber() const
		{
			return m_eType == ARGUMENT_INTEGER || m_eType == ARGUMENT_FLOAT || m_eType == ARGUMENT_LONGINTEGER || m_eType == ARGUMENT_DOUBLE;
		}
		bool IsObject() const { return m_eType == ARGUMENT_OBJECT || m_eType == ARGUMENT_NETOBJECT; }
		bool IsVector2D() const { return m_eType == ARGUMENT_VECTOR2D; }
		bool IsVector3D() const { return m_eType == ARGUMENT_VECTOR3D; }
		bool IsMatrix4x4() const { return m_eType == ARGUMENT_MATRIX4X4; }
		bool IsArray() const { return m_eType == ARGUMENT_ARRAY; }
		bool IsMap() const { return m_eType == ARGUMENT_MAP; }
		bool IsFunction() const { return m_eType == ARGUMENT_FUNCTION; }
		bool IsBytes() const { return m_eType == ARGUMENT_BYTES; }

		// Numbers of tags 4, 5, 15 and 16. Integers narrow to their low bits;
		// floating-point values truncate toward zero, saturate at the target's
		// bounds and give 0 for NaN. False (target unchanged) for other tags.
		bool ToNumber(int32& iValue);
		bool ToNumber(uint32& uiValue);
		bool ToNumber(int64& iValue);
		bool ToNumber(uint64& uiValue);
		bool ToNumber(float& fValue);
		bool ToNumber(double& dValue);

		bool ToBoolean();
		// The text (NUL-terminated) and its byte length; null for another tag.
		const TChar* ToString(size_t* pLength = nullptr);
		bool ToVector2D(CVector2D& vec);
		bool ToVector3D(CVector3D& vec);
		bool ToMatrix4x4(CMatrix4x4& mat);
		// The callable (no reference added); null for another tag or an empty function.
		CFunction* ToFunction();
		// The object (no reference added) when its class is pClass or derives from it;
		// a null pClass accepts any object.
		CBaseObject* ToObject(ReflectedClass* pClass = nullptr);

	protected:
		explicit CArgument(eArgumentType eType) : m_pArgumentInterface(nullptr), m_pContext(nullptr), m_eType(eType) {}

		Interfaces::IArgument* m_pArgumentInterface;
		void* m_pContext;
		eArgumentType m_eType;
	};

	class CArgumentBoolean : public CArgument
	{
	public:
		explicit CArgumentBoolean(bool bValue = false) : CArgument(ARGUMENT_BOOLEAN), m_bValue(bValue) {}
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		bool GetValue() const { return m_bValue; }

	private:
		bool m_bValue;
	};

	// Text with its byte length; the bytes are followed by a NUL and may contain NULs.
	class CArgumentString : public CArgument
	{
	public:
		CArgumentString() : CArgument(ARGUMENT_STRING), m_pszText(nullptr), m_Length(0) {}
		explicit CArgumentString(const TChar* szText);
		CArgumentString(const TChar* pText, size_t length);
		~CArgumentString();
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;

		// Replaces the text with a copy.
		void SetString(const TChar* pText, size_t length);
		const TChar* GetString() const { return m_pszText ? m_pszText : ""; }
		size_t GetLength() const { return m_Length; }

	private:
		// Takes over a buffer of length + 1 bytes from _TAlloc (null when empty).
		void Adopt(TChar* pszText, size_t length);
		void FreeText();

		// Short texts (most names and keys) live in the value itself.
		enum { INLINE_SIZE = 16 };
		TChar* m_pszText;
		size_t m_Length;
		TChar m_szInline[INLINE_SIZE];
	};

	class CArgumentInteger : public CArgument
	{
	public:
		explicit CArgumentInteger(int32 iValue = 0) : CArgument(ARGUMENT_INTEGER), m_iValue(iValue) {}
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		int32 GetValue() const { return m_iValue; }
		// Only for a value nobody else holds (a binding reusing its own argument).
		void SetValue(int32 iValue) { m_iValue = iValue; }

	private:
		int32 m_iValue;
	};

	class CArgumentFloat : public CArgument
	{
	public:
		explicit CArgumentFloat(float fValue = 0.0f) : CArgument(ARGUMENT_FLOAT), m_fValue(fValue) {}
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		float GetValue() const { return m_fValue; }
		void SetValue(float fValue) { m_fValue = fValue; }

	private:
		float m_fValue;
	};

	class CArgumentLongInteger : public CArgument
	{
	public:
		explicit CArgumentLongInteger(int64 iValue = 0) : CArgument(ARGUMENT_LONGINTEGER), m_iValue(iValue) {}
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		int64 GetValue() const { return m_iValue; }

	private:
		int64 m_iValue;
	};

	class CArgumentDouble : public CArgument
	{
	public:
		explicit CArgumentDouble(double dValue = 0.0) : CArgument(ARGUMENT_DOUBLE), m_dValue(dValue) {}
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		double GetValue() const { return m_dValue; }
		// Only for a value nobody else holds (a binding reusing its own argument).
		void SetValue(double dValue) { m_dValue = dValue; }

	private:
		double m_dValue;
	};

	// A counted object shared by reference (may be null). Networked objects
	// derive from it with their own tag.
	class CArgumentObject : public CArgument
	{
	public:
		explicit CArgumentObject(CBaseObject* pObject) : CArgument(ARGUMENT_OBJECT), m_pObject(pObject) {}
		// Objects have no binary form: reading, measuring and writing fail.
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		CBaseObject* GetObject() const { return m_pObject; }

	protected:
		CArgumentObject(eArgumentType eType, CBaseObject* pObject) : CArgument(eType), m_pObject(pObject) {}

		Strong<CBaseObject> m_pObject;
	};

	class CArgumentVector2D : public CArgument
	{
	public:
		explicit CArgumentVector2D(const CVector2D& vec = CVector2D()) : CArgument(ARGUMENT_VECTOR2D), m_vecValue(vec) {}
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		const CVector2D& GetValue() const { return m_vecValue; }
		void SetValue(const CVector2D& vec) { m_vecValue = vec; }

	private:
		CVector2D m_vecValue;
	};

	class CArgumentVector3D : public CArgument
	{
	public:
		explicit CArgumentVector3D(const CVector3D& vec = CVector3D()) : CArgument(ARGUMENT_VECTOR3D), m_vecValue(vec) {}
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		const CVector3D& GetValue() const { return m_vecValue; }
		void SetValue(const CVector3D& vec) { m_vecValue = vec; }

	private:
		CVector3D m_vecValue;
	};

	class CArgumentMatrix4x4 : public CArgument
	{
	public:
		explicit CArgumentMatrix4x4(const CMatrix4x4& mat = CMatrix4x4()) : CArgument(ARGUMENT_MATRIX4X4), m_matValue(mat) {}
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		const CMatrix4x4& GetValue() const { return m_matValue; }
		void SetValue(const CMatrix4x4& mat) { m_matValue = mat; }

	private:
		CMatrix4x4 m_matValue;
	};

	// A script callable shared by reference; only the kind travels in binary form.
	class CArgumentFunction : public CArgument
	{
	public:
		explicit CArgumentFunction(CFunction* pFunction = nullptr) : CArgument(ARGUMENT_FUNCTION), m_pFunction(pFunction) {}
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		CFunction* GetFunction() const { return m_pFunction; }

	private:
		Strong<CFunction> m_pFunction;
	};

	class CArgumentBytes : public CArgument
	{
	public:
		CArgumentBytes() : CArgument(ARGUMENT_BYTES), m_pData(nullptr), m_Length(0) {}
		CArgumentBytes(const void* pData, size_t length);
		~CArgumentBytes();
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;

		const uint8* GetData() const { return m_pData; }
		size_t GetLength() const { return m_Length; }

	private:
		// Takes over a buffer from _TAlloc (null: none), freeing the one held.
		void SetData(uint8* pData, size_t length);

		uint8* m_pData;
		size_t m_Length;
	};

	// An ordered list that owns one reference to each element (never null).
	class CArgumentArray : public CArgument
	{
	public:
		explicit CArgumentArray(size_t reserve = 0);
		~CArgumentArray();
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		bool ReadAtDepth(Stream* pStream, uint32 iDepth) override;
		bool GetSizeAtDepth(size_t& size, uint32 iDepth) override;
		bool WriteAtDepth(Stream* pStream, uint32 iDepth) override;
		// A clone within a larger one: a part the value holds in more than one
		// place is copied once, and the copy is shared the same way.
		CArgument* CloneWith(tArgumentClones& clones);

		size_t GetCount() const { return m_Arguments.size(); }
		// The element (no reference added); null past the end.
		CArgument* Get(size_t index) const { return index < m_Arguments.size() ? m_Arguments[index] : nullptr; }

		// Appends a copy (undefined when the value cannot be copied or is null).
		void Add(CArgument* pArgument);
		// Appends the value itself, taking over the caller's reference.
		void AddAndOwn(CArgument* pArgument);
		void AddNull();
		void AddUndefined();
		void AddBoolean(bool bValue);
		void AddString(const TChar* szText);
		void AddString(const TChar* pText, size_t length);
		void AddNumber(int32 iValue);
		void AddNumber(int64 iValue);
		void AddNumber(float fValue);
		void AddNumber(double dValue);
		void AddVector2D(const CVector2D& vec);
		void AddVector3D(const CVector3D& vec);
		// The object's own argument; a null object appends nil.
		void AddObject(CBaseObject* pObject);
		void AddBytes(const void* pData, size_t length);

		void Clear();
		// Hands every element to pDest (whose old elements are released) and leaves this list empty.
		void Move(CArgumentArray* pDest);

		Interfaces::IArray* GetCachedArrayInterface() const { return m_pArrayInterface; }
		void SetCachedArrayInterface(Interfaces::IArray* p) { m_pArrayInterface = p; }

	protected:
		Interfaces::IArray* m_pArrayInterface;
		std::vector<CArgument*> m_Arguments;
	};

	// The result list of a call; its first element is the call's result.
	class CReturnValue : public CArgumentArray
	{
	public:
		explicit CReturnValue(size_t reserve = 1) : CArgumentArray(reserve) {}
		CArgument* GetReturnArgument() const { return Get(0); }
	};

	// Byte-string keys (case-sensitive) to owned values (never null).
	class CArgumentMap : public CArgument
	{
	public:
		typedef std::unordered_map<TString, CArgument*> tEntries;

		explicit CArgumentMap(size_t buckets = 1);
		~CArgumentMap();
		bool Read(Stream* pStream) override;
		bool GetSize(size_t& size) override;
		bool Write(Stream* pStream) override;
		CArgument* Clone() override;
		bool ReadAtDepth(Stream* pStream, uint32 iDepth) override;
		bool GetSizeAtDepth(size_t& size, uint32 iDepth) override;
		bool WriteAtDepth(Stream* pStream, uint32 iDepth) override;
		// See CArgumentArray::CloneWith.
		CArgument* CloneWith(tArgumentClones& clones);

		size_t GetCount() const { return m_Entries.size(); }
		// The value (no reference added) or null.
		CArgument* Get(const TChar* szKey) const;
		CArgument* Get(const TChar* pKey, size_t length) const;
		// Stores the value, taking over the caller's reference; a different value under
		// the key is released; storing the value already there keeps one reference.
		// False for a null value.
		bool Set(const TChar* szKey, CArgument* pValue);
		bool Set(const TChar* pKey, size_t length, CArgument* pValue);
		// Releases and removes the entry; false when there was none.
		bool Remove(const TChar* szKey);
		bool Remove(const TChar* pKey, size_t length);
		void Clear();

		tEntries::const_iterator begin() const { return m_Entries.begin(); }
		tEntries::const_iterator end() const { return m_Entries.end(); }

		Interfaces::IDictionary* GetCachedDictionaryInterface() const { return m_pDictionaryInterface; }
		void SetCachedDictionaryInterface(Interfaces::IDictionary* p) { m_pDictionaryInterface = p; }

	private:
		bool SetEntry(TString&& key, CArgument* pValue);

		Interfaces::IDictionary* m_pDictionaryInterface;
		tEntries m_Entries;
	};
}
