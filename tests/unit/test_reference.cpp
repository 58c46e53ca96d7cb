#include <gtest/gtest.h>
#include <vector>
#include "Engine/TavrinReference.h"
#include "Engine/TavrinObject.h"
#include "Engine/TavrinString.h"
#include "Engine/TavrinArray.h"

using namespace Tavrin3D;

namespace
{
	// Counts destructions so tests can see when an object really dies.
	struct CCounted : public CBaseObject
	{
		explicit CCounted(int* piDestroyed) : m_piDestroyed(piDestroyed) {}
		~CCounted() override { if (m_piDestroyed) (*m_piDestroyed)++; }
		int* m_piDestroyed;
		Strong<CCounted> m_pChild;
	};

	// An attachment whose Destruct answer and destruction the test controls.
	struct CTestUserData : public IUserData
	{
		CTestUserData(bool bKeep, int* piDeleted, CBaseObject* pOwner = nullptr)
			: m_bKeep(bKeep), m_piDeleted(piDeleted), m_pOwner(pOwner) {}
		~CTestUserData() override
		{
			if (m_piDeleted) (*m_piDeleted)++;
			// A clean-up that touches its dying object must not destroy it twice.
			if (m_pOwner)
			{
				Strong<CBaseObject> pTemp(m_pOwner);
			}
		}
		bool Destruct() override { return m_bKeep; }
		bool m_bKeep;
		int* m_piDeleted;
		CBaseObject* m_pOwner;
	};

	// Turns assertion reports on for one test and restores the setting afterwards.
	struct AssertsOn
	{
		AssertsOn() : m_bOld(g_bAsserts) { g_bAsserts = true; }
		~AssertsOn() { g_bAsserts = m_bOld; }
		bool m_bOld;
	};
}

TEST(Reference, CountsAndDestruction)
{
	int iDestroyed = 0;
	CCounted* p = new CCounted(&iDestroyed);
	EXPECT_EQ(p->GetRefCount(), 1);
	EXPECT_EQ(p->AddRef(), 2);
	EXPECT_EQ(p->Release(), 1);
	EXPECT_EQ(iDestroyed, 0);
	EXPECT_EQ(p->Release(), 0);
	EXPECT_EQ(iDestroyed, 1);
}

TEST(Reference, StrongCopiesAndSelfAssignment)
{
	int iDestroyed = 0;
	CCounted* p = new CCounted(&iDestroyed);
	{
		Strong<CCounted> a(p);
		EXPECT_EQ(p->GetRefCount(), 2);
		Strong<CCounted> b(a);
		EXPECT_EQ(p->GetRefCount(), 3);
		a = b;
		EXPECT_EQ(p->GetRefCount(), 3);
		a = a;
		EXPECT_EQ(p->GetRefCount(), 3);
		Strong<CCounted> c(std::move(b));
		EXPECT_EQ(p->GetRefCount(), 3);
		EXPECT_EQ(b.Get(), nullptr);
	}
	EXPECT_EQ(p->GetRefCount(), 1);
	p->Release();
	EXPECT_EQ(iDestroyed, 1);
}

TEST(Reference, AssigningAnObjectOwnedByTheOldOneIsSafe)
{
	int iDestroyed = 0;
	Strong<CCounted> pParent = Strong<CCounted>::Adopt(new CCounted(&iDestroyed));
	pParent->m_pChild = Strong<CCounted>::Adopt(new CCounted(&iDestroyed));
	CCounted* pChild = pParent->m_pChild;

	// The old object holds the only other reference to the new one.
	pParent = pParent->m_pChild;
	EXPECT_EQ(iDestroyed, 1);
	EXPECT_EQ(pParent.Get(), pChild);
	EXPECT_EQ(pChild->GetRefCount(), 1);
	pParent = nullptr;
	EXPECT_EQ(iDestroyed, 2);
}

TEST(Reference, EmptyStrongDereferenceReportsAssertion)
{
	AssertsOn on;
	testing::internal::CaptureStderr();
	testing::internal::CaptureStdout();
	Strong<CCounted> empty;
	EXPECT_EQ(empty.operator->(), nullptr);
	std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("Expression: m_pRef"), std::string::npos) << out;

	g_bAsserts = false;
	testing::internal::CaptureStderr();
	testing::internal::CaptureStdout();
	EXPECT_EQ(empty.operator->(), nullptr);
	out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
	EXPECT_EQ(out.find("m_pRef"), std::string::npos) << out;
}

TEST(Reference, WeakClearedWhenObjectDies)
{
	int iDestroyed = 0;
	CCounted* p = new CCounted(&iDestroyed);
	Weak<CCounted> w1(p);
	Weak<CCounted> w2;
	w2 = p;
	{
		Weak<CCounted> w3(w1);
		EXPECT_EQ(p->GetWeakReferenceCount(), 3u);
	}
	// A weak reference dropped before the object dies is no longer registered.
	EXPECT_EQ(p->GetWeakReferenceCount(), 2u);
	EXPECT_EQ(w1.Get(), p);
	p->Release();
	EXPECT_EQ(iDestroyed, 1);
	EXPECT_EQ(w1.Get(), nullptr);
	EXPECT_EQ(w2.Get(), nullptr);
}

TEST(Reference, WeakReassignmentMovesRegistration)
{
	int iDestroyed = 0;
	Strong<CCounted> a = Strong<CCounted>::Adopt(new CCounted(&iDestroyed));
	Strong<CCounted> b = Strong<CCounted>::Adopt(new CCounted(&iDestroyed));
	Weak<CCounted> w(a);
	w = b;
	EXPECT_EQ(a->GetWeakReferenceCount(), 0u);
	EXPECT_EQ(b->GetWeakReferenceCount(), 1u);
	std::vector<Weak<CCounted>> list(4, Weak<CCounted>(b));
	EXPECT_EQ(b->GetWeakReferenceCount(), 5u);
	list.clear();
	EXPECT_EQ(b->GetWeakReferenceCount(), 1u);
	b = nullptr;
	EXPECT_EQ(w.Get(), nullptr);
}

TEST(Reference, JavaScriptWrapperCanKeepObjectAlive)
{
	int iDestroyed = 0, iDeleted = 0;
	CCounted* p = new CCounted(&iDestroyed);
	Weak<CCounted> w(p);
	p->AddJSScriptReference(new CTestUserData(true, &iDeleted));
	EXPECT_EQ(p->Release(), 0);
	EXPECT_EQ(iDestroyed, 0);
	EXPECT_EQ(w.Get(), p);
	// Once obliterated the object is gone, and a later release at zero is ignored.
	p->Obliterate();
	EXPECT_EQ(iDestroyed, 1);
	EXPECT_EQ(iDeleted, 1);
	EXPECT_EQ(w.Get(), nullptr);
}

TEST(Reference, AttachmentsDeletedOnceEvenWhenTheyTouchTheObject)
{
	int iDestroyed = 0, iDeleted = 0;
	CCounted* p = new CCounted(&iDestroyed);
	p->AddUserData(new CTestUserData(false, &iDeleted, p));
	p->AddScriptReference(new CTestUserData(false, &iDeleted));
	p->AddSqScriptReference(new CTestUserData(false, &iDeleted));
	p->AddJSScriptReference(new CTestUserData(false, &iDeleted));
	p->Release();
	EXPECT_EQ(iDestroyed, 1);
	EXPECT_EQ(iDeleted, 4);
}

TEST(Reference, SecondAttachmentInSlotIsRefused)
{
	AssertsOn on;
	int iDestroyed = 0, iDeleted = 0;
	Strong<CCounted> p = Strong<CCounted>::Adopt(new CCounted(&iDestroyed));
	CTestUserData* pFirst = new CTestUserData(false, &iDeleted);
	CTestUserData second(false, nullptr);
	p->AddScriptReference(pFirst);
	testing::internal::CaptureStderr();
	testing::internal::CaptureStdout();
	p->AddScriptReference(&second);
	std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("!m_pScriptReference"), std::string::npos) << out;
	EXPECT_EQ(p->GetScriptReference(), pFirst);
}

TEST(Reference, PooledObjectsReturnTheirSlot)
{
	Pool pool(sizeof(CCounted), 4);
	int iDestroyed = 0;
	CCounted* a = new (&pool) CCounted(&iDestroyed);
	a->SetPool(&pool);
	CCounted* b = new (&pool) CCounted(&iDestroyed);
	b->SetPool(&pool);
	EXPECT_EQ(pool.GetUsedCount(), 2u);
	EXPECT_TRUE(pool.IsUsedAt(0));
	a->Release();
	EXPECT_EQ(iDestroyed, 1);
	EXPECT_EQ(pool.GetUsedCount(), 1u);
	EXPECT_FALSE(pool.IsUsedAt(0));
	// The freed slot is the lowest free one and is taken again first.
	CCounted* c = new (&pool) CCounted(&iDestroyed);
	c->SetPool(&pool);
	EXPECT_EQ(static_cast<void*>(c), pool.GetAt(0));
	b->Release();
	c->Release();
	EXPECT_EQ(pool.GetUsedCount(), 0u);
}

TEST(Reference, PoolRefusesForeignPointers)
{
	AssertsOn on;
	Pool pool(16, 4);
	void* p = pool.New(16);
	ASSERT_NE(p, nullptr);
	testing::internal::CaptureStderr();
	testing::internal::CaptureStdout();
	pool.Delete(static_cast<char*>(p) + 1);
	int iOutside = 0;
	pool.Delete(&iOutside);
	std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("Exists(p)"), std::string::npos) << out;
	EXPECT_EQ(pool.GetUsedCount(), 1u);
	// Runs spanning several slots are given back whole.
	void* pBig = pool.New(40);
	ASSERT_NE(pBig, nullptr);
	EXPECT_EQ(pool.New(16), nullptr);
	pool.Delete(pBig);
	EXPECT_NE(pool.New(48), nullptr);
}

namespace
{
	// Kinds of base objects for ObjectCast: one whose base object part does
	// not start the object, and a tree of them.
	struct tOtherBase
	{
		virtual ~tOtherBase() {}
		int m_iPadding[5] = {};
	};
	class CKind : public tOtherBase, public CBaseObject {};
	template<int N> class CSubKind : public CKind {};
	class CUnrelated : public CBaseObject {};
}

// ObjectCast gives what dynamic_cast gives, for objects whose base object
// part lies anywhere in them, also after more types than it keeps in mind.
TEST(Reference, ObjectCastGivesWhatDynamicCastGives)
{
	std::vector<CBaseObject*> objects = { new CKind(), new CUnrelated(), new CSubKind<0>(), new CSubKind<1>(), new CSubKind<2>(),
		new CSubKind<3>(), new CSubKind<4>(), new CSubKind<5>(), new CSubKind<6>(), new CSubKind<7>(), new CSubKind<8>(),
		new CSubKind<9>(), new CBaseObject() };
	for (int round = 0; round < 3; round++)
	{
		for (CBaseObject* pObject : objects)
		{
			EXPECT_EQ(dynamic_cast<CKind*>(pObject), ObjectCast<CKind>(pObject));
			EXPECT_EQ(dynamic_cast<CSubKind<3>*>(pObject), ObjectCast<CSubKind<3>>(pObject));
			EXPECT_EQ(dynamic_cast<CUnrelated*>(pObject), ObjectCast<CUnrelated>(pObject));
		}
	}
	EXPECT_NE(static_cast<void*>(objects[0]), static_cast<void*>(ObjectCast<CKind>(objects[0])));
	EXPECT_EQ(nullptr, ObjectCast<CKind>(nullptr));
	for (CBaseObject* pObject : objects)
		pObject->Release();
}

TEST(StringManager, ToBoolean)
{
	struct { const char* text; bool ok; bool value; } cases[] = {
		{"true", true, true}, {"1", true, true}, {"false", true, false}, {"0", true, false},
		{"TRUE", false, false}, {"yes", false, false}, {"", false, false}, {"10", false, false},
	};
	for (const auto& c : cases)
	{
		bool bOut = !c.value;
		bool bSentinel = bOut;
		EXPECT_EQ(StringManager::ToBoolean(c.text, bOut), c.ok) << c.text;
		EXPECT_EQ(bOut, c.ok ? c.value : bSentinel) << c.text;
	}
}

TEST(StringManager, TrimAndCopy)
{
	TString s = " \t hello \r\n";
	StringManager::LTrim(s);
	EXPECT_EQ(s, "hello \r\n");
	StringManager::RTrim(s);
	EXPECT_EQ(s, "hello");

	char buf[4] = {'x', 'x', 'x', 'x'};
	EXPECT_EQ(_strlcpy(buf, "abcdef", sizeof(buf)), 6u);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(_strlcpy(buf, "zz", 0), 2u);
	EXPECT_STREQ(buf, "abc");

	EXPECT_EQ(StringManager::ConvertToUTF8(L"a\u00e9\u20ac"), "a\xC3\xA9\xE2\x82\xAC");
	EXPECT_EQ(StringManager::ToLower(TString("MiXeD")), "mixed");
}

// Control characters and bytes that are not UTF-8 become visible escapes, so
// the result is valid UTF-8; valid UTF-8 stays, and with line breaks kept LF,
// CRLF and tabs stay too.
TEST(StringManager, EscapeControlCharacters)
{
	struct tCase
	{
		std::string m_strText;
		std::string m_strOneLine;   // line breaks escaped
		std::string m_strKept;      // line breaks kept
	};
	const tCase cases[] = {
		{ "", "", "" },
		{ "plain text ~!", "plain text ~!", "plain text ~!" },
		{ "a\nb\r\nc\td", "a\\nb\\r\\nc\\td", "a\nb\r\nc\td" },
		{ "over\rwrite", "over\\rwrite", "over\\rwrite" },
		{ "end\r", "end\\r", "end\\r" },
		{ "\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m", "\\x1B[31mred\\x1B[0m" },
		{ std::string("nul\0bell\x07" "del\x7f", 13), "nul\\x00bell\\x07del\\x7F", "nul\\x00bell\\x07del\\x7F" },
		// C1 controls written in UTF-8 (CSI, NEL), and the edges of that range.
		{ "\xc2\x9b" "2J\xc2\x85" "x", "\\u009B2J\\u0085x", "\\u009B2J\\u0085x" },
		{ "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009F\xc2\xa0", "\\u0080\\u009F\xc2\xa0" },
		// Accents, CJK, a character beyond the first plane, the highest one.
		{ "Gr\xc3\xbc\xc3\x9f" "e \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x9a\x97 \xf4\x8f\xbf\xbf",
			"Gr\xc3\xbc\xc3\x9f" "e \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x9a\x97 \xf4\x8f\xbf\xbf",
			"Gr\xc3\xbc\xc3\x9f" "e \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x9a\x97 \xf4\x8f\xbf\xbf" },
		// Bytes that are not UTF-8 (a lone 8-bit CSI, a stray continuation, a cut
		// sequence, an overlong ESC, a surrogate, beyond U+10FFFF, bytes never
		// used) are escaped one by one.
		{ "\x9b" "2J", "\\x9B2J", "\\x9B2J" },
		{ "a\x80" "b\xe4\xbd", "a\\x80b\\xE4\\xBD", "a\\x80b\\xE4\\xBD" },
		{ "\xc0\x9b\xed\xa0\x80", "\\xC0\\x9B\\xED\\xA0\\x80", "\\xC0\\x9B\\xED\\xA0\\x80" },
		{ "\xf4\x90\x80\x80\xff\xfe", "\\xF4\\x90\\x80\\x80\\xFF\\xFE", "\\xF4\\x90\\x80\\x80\\xFF\\xFE" },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_strOneLine);
		EXPECT_EQ(c.m_strOneLine, StringManager::EscapeControlCharacters(c.m_strText));
		EXPECT_EQ(c.m_strKept, StringManager::EscapeControlCharacters(c.m_strText, StringManager::LINE_BREAKS_KEPT));
		EXPECT_EQ(c.m_strOneLine != c.m_strText, StringManager::NeedsEscaping(c.m_strText.data(), c.m_strText.size()));
		EXPECT_EQ(c.m_strKept != c.m_strText,
			StringManager::NeedsEscaping(c.m_strText.data(), c.m_strText.size(), StringManager::LINE_BREAKS_KEPT));
		// Escaped text escapes to itself, and is UTF-8 through and through.
		EXPECT_EQ(c.m_strOneLine, StringManager::EscapeControlCharacters(c.m_strOneLine));
		EXPECT_EQ(std::string::npos, c.m_strOneLine.find_first_of("\n\r\x1b"));
		for (const std::string* pEscaped : { &c.m_strOneLine, &c.m_strKept })
		{
			const uint8* p = (const uint8*)pEscaped->data();
			for (size_t i = 0, count = 1; i < pEscaped->size() && count; i += count)
			{
				char32_t cp = 0;
				count = StringManager::DecodeUTF8(p + i, pEscaped->size() - i, cp);
				EXPECT_NE(0u, count) << "at " << i;
			}
		}
	}
}

// Escaped text cut to a limit ends on a whole piece: a character shown as it
// is, or a whole escape.
TEST(StringManager, EscapeControlCharactersStopsBeforeWhatDoesNotFit)
{
	// "a", "\x01", "é", "\n", a byte that is not UTF-8, "\u009B".
	const std::string text = "a\x01\xc3\xa9\n\xff\xc2\x9b";
	const std::string full = "a\\x01\xc3\xa9\\n\\xFF\\u009B";
	const size_t boundaries[] = { 0, 1, 5, 7, 9, 13, 19 };
	ASSERT_EQ(full, StringManager::EscapeControlCharacters(text));
	for (size_t max = 0; max <= full.size() + 1; max++)
	{
		SCOPED_TRACE(max);
		size_t expected = 0;
		for (size_t boundary : boundaries)
			if (boundary <= max)
				expected = boundary;
		EXPECT_EQ(full.substr(0, expected), StringManager::EscapeControlCharacters(text, StringManager::LINE_BREAKS_ESCAPED, max));
	}
	// A long line of control bytes stays within the limit, in whole escapes.
	std::string hostile(4096, '\x01');
	std::string cut = StringManager::EscapeControlCharacters(hostile, StringManager::LINE_BREAKS_ESCAPED, 4095);
	std::string whole;
	for (int i = 0; i < 1023; i++)
		whole += "\\x01";
	EXPECT_EQ(whole, cut);
}

// The one strict UTF-8 decoder: the length of a valid sequence and its code
// point, 0 for anything else.
TEST(StringManager, DecodeUTF8)
{
	struct tCase
	{
		std::string m_strBytes;
		size_t m_Length;
		char32_t m_Code;
	};
	const tCase cases[] = {
		{ "A", 1, U'A' },
		{ std::string("\0", 1), 1, 0 },
		{ "\xc3\xa9x", 2, 0xE9 },
		{ "\xe4\xbd\xa0", 3, 0x4F60 },
		{ "\xf4\x8f\xbf\xbf", 4, 0x10FFFF },
		{ "\xc2\x9b", 2, 0x9B },
		{ "\x80", 0, 0 },            // a continuation byte alone
		{ "\xc3", 0, 0 },            // cut short
		{ "\xe4\xbd", 0, 0 },
		{ "\xc3(", 0, 0 },           // not continued
		{ "\xc0\x9b", 0, 0 },        // overlong
		{ "\xe0\x80\x80", 0, 0 },
		{ "\xed\xa0\x80", 0, 0 },    // a surrogate
		{ "\xf4\x90\x80\x80", 0, 0 }, // beyond U+10FFFF
		{ "\xff", 0, 0 },
	};
	for (const tCase& c : cases)
	{
		SCOPED_TRACE(c.m_strBytes);
		char32_t cp = 0;
		EXPECT_EQ(c.m_Length, StringManager::DecodeUTF8((const uint8*)c.m_strBytes.data(), c.m_strBytes.size(), cp));
		if (c.m_Length)
		{
			EXPECT_EQ((uint32_t)c.m_Code, (uint32_t)cp);
		}
	}
	char32_t cp = 0;
	EXPECT_EQ(0u, StringManager::DecodeUTF8((const uint8*)"A", 0, cp));
}

TEST(LinkedList, AddRemoveClear)
{
	LinkedList<int> list;
	auto* a = list.AddLast(1);
	list.AddLast(2);
	auto* c = list.AddLast(3);
	list.AddFirst(0);
	EXPECT_EQ(list.GetCount(), 4u);
	list.Remove(a);
	EXPECT_EQ(list.GetHead()->m_pNext->m_Value, 2);
	list.ClearNodes(c);
	EXPECT_EQ(list.GetCount(), 2u);
	EXPECT_EQ(list.GetTail()->m_Value, 2);
	list.Clear();
	EXPECT_EQ(list.GetHead(), nullptr);
	EXPECT_EQ(list.GetTail(), nullptr);
}
