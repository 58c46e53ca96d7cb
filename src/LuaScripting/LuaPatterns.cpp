// string.find, string.match, string.gmatch and string.gsub with the call's
// time limit. Lua's own pattern matcher runs in C, where the count hook never
// looks: one call with a pattern that backtracks without end (("a*"):rep(40)
// .. "b") or a plain search of a long text for a long near-miss would hold
// the main loop for good. This is that matcher, taken from Lua 5.3.6's
// lstrlib.c (Copyright (C) 1994-2020 Lua.org, PUC-Rio; MIT licence, as in
// lua.h) with its behaviour unchanged, except that every step of its work is
// metered (CLuaWorkMeter): a call past its deadline stops inside the matcher,
// at the place of the script line that called it.
#include "LuaInternal.h"
#include <cctype>
#include <cstring>

namespace Tavrin3D
{
	namespace
	{
		// Capture slots available to one match; StartCapture raises "too many captures" once all
		// of them are open or closed.
		const int MAX_CAPTURES = 32;
		// Nesting of the matcher's recursion before "pattern too complex".
		const int MAX_MATCH_DEPTH = 200;
		// Length marks of a capture: CAP_UNFINISHED until its ')' is matched, and CAP_POSITION for
		// "()", which yields a 1-based position instead of text.
		const ptrdiff_t CAP_UNFINISHED = -1;
		const ptrdiff_t CAP_POSITION = -2;
		const char ESCAPE = '%';
		// A pattern holding none of these characters is searched as plain text by find (see
		// NoSpecials).
		const char* const SPECIALS = "^$*+?.([%-";

		// Bytes compared or scanned that count as one step.
		const size_t BYTES_PER_STEP = 64;

		// Character-class functions and range comparisons need the byte as 0..255, while a plain
		// char may be negative.
		inline unsigned char Byte(char c) { return (unsigned char)c; }

		// The state of one match: subject bounds, pattern end, captures so far and the remaining
		// recursion budget. Only m_uLevel is reset between start positions.
		struct tMatchState
		{
			const char* m_pSourceStart;
			const char* m_pSourceEnd;
			const char* m_pPatternEnd;
			// The state errors are raised in; gmatch rewrites it on each iterator call.
			lua_State* L;
			CLuaWorkMeter* m_pMeter;
			int m_iDepth;          // recursion still allowed
			unsigned char m_uLevel; // captures, finished or not
			struct
			{
				const char* m_pStart;
				ptrdiff_t m_Length;
			} m_Captures[MAX_CAPTURES];
		};

		// Declared ahead because the expansion and capture helpers recurse into it.
		const char* Match(tMatchState* ms, const char* s, const char* p);

		// Turns a back-reference digit into a capture index: '%2' gives l = '2', and '2' - '1' =
		// 1. '%0' becomes -1 and is refused, as is a capture not yet opened or still open.
		int CheckCapture(tMatchState* ms, int l)
		{
			l -= '1';
			if (l < 0 || l >= ms->m_uLevel || ms->m_Captures[l].m_Length == CAP_UNFINISHED)
				return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
			return l;
		}

		// Scans from the newest capture for the innermost one still open; a ')' with none open is
		// an error.
		int CaptureToClose(tMatchState* ms)
		{
			int level = ms->m_uLevel;
			for (level--; level >= 0; level--)
			{
				if (ms->m_Captures[level].m_Length == CAP_UNFINISHED)
					return level;
			}
			return luaL_error(ms->L, "invalid pattern capture");
		}

		// Returns the pointer just past one single-character class at p: a plain byte, a two-byte
		// '%x', or a whole '[...]' set.
		const char* ClassEnd(tMatchState* ms, const char* p)
		{
			switch (*p++)
			{
			case ESCAPE:
				if (p == ms->m_pPatternEnd)
					luaL_error(ms->L, "malformed pattern (ends with '%%')");
				return p + 1;
			case '[':
				if (*p == '^')
					p++;
				// Look for the ']'; escapes ('%]') are skipped.
				do
				{
					if (p == ms->m_pPatternEnd)
						luaL_error(ms->L, "malformed pattern (missing ']')");
					// The first byte is consumed before the ']' test, so a ']' right after '[' or
					// '[^' is a member of the set, not its end.
					if (*(p++) == ESCAPE && p < ms->m_pPatternEnd)
						p++;
				} while (*p != ']');
				return p + 1;
			default:
				return p;
			}
		}

		// Lower-case class letters select a character class and upper-case ones its complement, so
		// '%D' is any non-digit. Any other byte, such as '.' in '%.', matches only itself.
		int MatchClass(int c, int cl)
		{
			int res;
			switch (tolower(cl))
			{
			case 'a': res = isalpha(c); break;
			case 'c': res = iscntrl(c); break;
			case 'd': res = isdigit(c); break;
			case 'g': res = isgraph(c); break;
			case 'l': res = islower(c); break;
			case 'p': res = ispunct(c); break;
			case 's': res = isspace(c); break;
			case 'u': res = isupper(c); break;
			case 'w': res = isalnum(c); break;
			case 'x': res = isxdigit(c); break;
			case 'z': res = (c == 0); break;
			default: return cl == c;
			}
			return islower(cl) ? res : !res;
		}

		// p is the '[' and ec the closing ']'. sig is the result on a hit and is flipped by '^':
		// "[^a-z]" returns 0 for 'q' and 1 for '5'. A range needs a byte after '-' before ec, so
		// the '-' in "[a-]" is literal.
		int MatchBracketClass(int c, const char* p, const char* ec)
		{
			int sig = 1;
			if (*(p + 1) == '^')
			{
				sig = 0;
				p++;
			}
			while (++p < ec)
			{
				if (*p == ESCAPE)
				{
					p++;
					if (MatchClass(c, Byte(*p)))
						return sig;
				}
				else if (*(p + 1) == '-' && p + 2 < ec)
				{
					p += 2;
					if (Byte(*(p - 2)) <= c && c <= Byte(*p))
						return sig;
				}
				else if (Byte(*p) == c)
					return sig;
			}
			return !sig;
		}

		// Past the subject end nothing matches, and that is what stops MaxExpand and MinExpand.
		int SingleMatch(tMatchState* ms, const char* s, const char* p, const char* ep)
		{
			if (s >= ms->m_pSourceEnd)
				return 0;
			int c = Byte(*s);
			switch (*p)
			{
			case '.':
				return 1;
			case ESCAPE:
				return MatchClass(c, Byte(*(p + 1)));
			case '[':
				// A set is read whole for every character it is tried on.
				ms->m_pMeter->Spend(1 + (size_t)(ep - p) / BYTES_PER_STEP);
				return MatchBracketClass(c, p, ep - 1);
			default:
				return Byte(*p) == c;
			}
		}

		// For '%bxy', s must start with x. Nesting is counted until the y that brings it to zero,
		// and the byte after that y is returned: "%b()" on "(a(b))c" returns the pointer at 'c'.
		const char* MatchBalance(tMatchState* ms, const char* s, const char* p)
		{
			if (p >= ms->m_pPatternEnd - 1)
				luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
			if (*s != *p)
				return nullptr;
			int b = *p;
			int e = *(p + 1);
			int cont = 1;
			while (++s < ms->m_pSourceEnd)
			{
				ms->m_pMeter->Spend(1);
				if (*s == e)
				{
					if (--cont == 0)
						return s + 1;
				}
				else if (*s == b)
					cont++;
			}
			return nullptr;
		}

		// Greedy repetition first counts how many bytes in a row the class matches, one step each.
		// It then tries the rest of the pattern from the longest run down to none: "a*b" on "aaac"
		// calls Match four times, all failing.
		const char* MaxExpand(tMatchState* ms, const char* s, const char* p, const char* ep)
		{
			ptrdiff_t i = 0;
			while (SingleMatch(ms, s + i, p, ep))
			{
				ms->m_pMeter->Spend(1);
				i++;
			}
			// Keeps trying to match with the most repetitions, then one fewer.
			while (i >= 0)
			{
				const char* res = Match(ms, s + i, ep + 1);
				if (res)
					return res;
				i--;
			}
			return nullptr;
		}

		// Lazy '-' tries the rest of the pattern first and consumes one more matching byte only
		// after that fails.
		const char* MinExpand(tMatchState* ms, const char* s, const char* p, const char* ep)
		{
			for (;;)
			{
				const char* res = Match(ms, s, ep + 1);
				if (res)
					return res;
				if (!SingleMatch(ms, s, p, ep))
					return nullptr;
				s++;
			}
		}

		// If the rest fails, the level is dropped, so a retry from another point sees the same
		// capture count as before.
		const char* StartCapture(tMatchState* ms, const char* s, const char* p, ptrdiff_t what)
		{
			int level = ms->m_uLevel;
			if (level >= MAX_CAPTURES)
				luaL_error(ms->L, "too many captures");
			ms->m_Captures[level].m_pStart = s;
			ms->m_Captures[level].m_Length = what;
			ms->m_uLevel = (unsigned char)(level + 1);
			const char* res = Match(ms, s, p);
			if (!res)
				ms->m_uLevel--;
			return res;
		}

		// If the rest of the pattern fails, the capture is reopened so that backtracking can close
		// it elsewhere.
		const char* EndCapture(tMatchState* ms, const char* s, const char* p)
		{
			int l = CaptureToClose(ms);
			ms->m_Captures[l].m_Length = s - ms->m_Captures[l].m_pStart;
			const char* res = Match(ms, s, p);
			if (!res)
				ms->m_Captures[l].m_Length = CAP_UNFINISHED;
			return res;
		}

		// The captured text must occur again at s; the comparison is metered by its length.
		const char* MatchCapture(tMatchState* ms, const char* s, int l)
		{
			l = CheckCapture(ms, l);
			size_t length = (size_t)ms->m_Captures[l].m_Length;
			ms->m_pMeter->Spend(1 + length / BYTES_PER_STEP);
			if ((size_t)(ms->m_pSourceEnd - s) >= length && memcmp(ms->m_Captures[l].m_pStart, s, length) == 0)
				return s + length;
			return nullptr;
		}

		// Cases where one item is followed by the rest loop back to init instead of recursing, so
		// only alternatives spend depth. Every normal return restores m_iDepth; an error leaves
		// through luaL_error without restoring it.
		const char* Match(tMatchState* ms, const char* s, const char* p)
		{
			// Post-decrement: with a budget of 200, the 201st nested call raises.
			if (ms->m_iDepth-- == 0)
				luaL_error(ms->L, "pattern too complex");
		init:
			// Every pass through here is one step of the match.
			ms->m_pMeter->Spend(1);
			if (p != ms->m_pPatternEnd)
			{
				switch (*p)
				{
				case '(':
					if (*(p + 1) == ')')
						s = StartCapture(ms, s, p + 2, CAP_POSITION);
					else
						s = StartCapture(ms, s, p + 1, CAP_UNFINISHED);
					break;
				case ')':
					s = EndCapture(ms, s, p + 1);
					break;
				case '$':
					// Only the pattern's last '$' anchors at the end.
					if (p + 1 != ms->m_pPatternEnd)
						goto dflt;
					s = s == ms->m_pSourceEnd ? s : nullptr;
					break;
				case ESCAPE:
					switch (*(p + 1))
					{
					case 'b':
						s = MatchBalance(ms, s, p + 2);
						if (s)
						{
							// Skips the four pattern bytes of "%bxy" and goes on after the
							// balanced run.
							p += 4;
							goto init;
						}
						break;
					case 'f':
					{
						p += 2;
						if (*p != '[')
							luaL_error(ms->L, "missing '[' after '%%f' in pattern");
						const char* ep = ClassEnd(ms, p);
						// At the subject start the previous byte counts as '\0', so "%f[%w]" can
						// match before a leading word.
						char previous = s == ms->m_pSourceStart ? '\0' : *(s - 1);
						ms->m_pMeter->Spend(1 + (size_t)(ep - p) / BYTES_PER_STEP);
						if (!MatchBracketClass(Byte(previous), p, ep - 1) && MatchBracketClass(Byte(*s), p, ep - 1))
						{
							p = ep;
							goto init;
						}
						s = nullptr;
						break;
					}
					case '0': case '1': case '2': case '3': case '4':
					case '5': case '6': case '7': case '8': case '9':
						s = MatchCapture(ms, s, Byte(*(p + 1)));
						if (s)
						{
							p += 2;
							goto init;
						}
						break;
					default:
						goto dflt;
					}
					break;
				default:
				dflt:
				{
					// A pattern class with its optional suffix.
					const char* ep = ClassEnd(ms, p);
					if (!SingleMatch(ms, s, p, ep))
					{
						// A failing class still matches when its suffix allows zero repetitions;
						// the suffix is skipped and matching goes on at the same s.
						if (*ep == '*' || *ep == '?' || *ep == '-')
						{
							p = ep + 1;
							goto init;
						}
						s = nullptr;
					}
					else
					{
						switch (*ep)
						{
						case '?':
						{
							// The '?' case tries with the byte consumed first, and only then
							// without it.
							const char* res = Match(ms, s + 1, ep + 1);
							if (res)
								s = res;
							else
							{
								p = ep + 1;
								goto init;
							}
							break;
						}
						case '+':
							// '+' counts the byte already matched, then behaves as '*' on the
							// rest.
							s++;
							s = MaxExpand(ms, s, p, ep);
							break;
						case '*':
							s = MaxExpand(ms, s, p, ep);
							break;
						case '-':
							s = MinExpand(ms, s, p, ep);
							break;
						default:
							// With no suffix, one byte is matched and the next item continues in
							// the same frame.
							s++;
							p = ep;
							goto init;
						}
					}
					break;
				}
				}
			}
			ms->m_iDepth++;
			return s;
		}

		// A plain search: the first place of s2 in s1, or null.
		const char* FindPlain(CLuaWorkMeter& meter, const char* s1, size_t l1, const char* s2, size_t l2)
		{
			// An empty needle is found at once at the search start.
			if (l2 == 0)
				return s1;
			if (l2 > l1)
				return nullptr;
			// The first character is found by memchr, the rest compared.
			l2--;
			// l1 becomes the number of start places where the rest still fits: with l1 = 10 and a
			// 3-byte needle, l2 = 2 and 8 places are tried.
			l1 = l1 - l2;
			const char* init;
			while (l1 > 0 && (init = (const char*)memchr(s1, *s2, l1)) != nullptr)
			{
				// The memchr scan is charged per kilobyte skipped (64 * 16 bytes), and each tail
				// compare per 64 bytes of needle.
				meter.Spend(1 + (size_t)(init - s1) / (BYTES_PER_STEP * 16) + l2 / BYTES_PER_STEP);
				init++;
				if (memcmp(init, s2 + 1, l2) == 0)
					return init - 1;
				// The next scan starts just after this candidate's first byte.
				l1 -= init - s1;
				s1 = init;
			}
			return nullptr;
		}

		void PushOneCapture(tMatchState* ms, int i, const char* s, const char* e)
		{
			// With no captures, index 0 stands for the whole match s..e.
			if (i >= ms->m_uLevel)
			{
				if (i == 0)
					lua_pushlstring(ms->L, s, e - s);
				else
					luaL_error(ms->L, "invalid capture index %%%d", i + 1);
			}
			else
			{
				ptrdiff_t l = ms->m_Captures[i].m_Length;
				if (l == CAP_UNFINISHED)
					luaL_error(ms->L, "unfinished capture");
				if (l == CAP_POSITION)
					lua_pushinteger(ms->L, (ms->m_Captures[i].m_pStart - ms->m_pSourceStart) + 1);
				else
					lua_pushlstring(ms->L, ms->m_Captures[i].m_pStart, l);
			}
		}

		int PushCaptures(tMatchState* ms, const char* s, const char* e)
		{
			// With no captures, the whole match is pushed as one value; find passes s as null and
			// so gets no values here.
			int levels = (ms->m_uLevel == 0 && s) ? 1 : ms->m_uLevel;
			luaL_checkstack(ms->L, levels, "too many captures");
			for (int i = 0; i < levels; i++)
				PushOneCapture(ms, i, s, e);
			return levels;
		}

		// Whether the pattern has no special characters (it may hold zeros).
		bool NoSpecials(const char* p, size_t l)
		{
			// Because a pattern may hold zero bytes, strpbrk, which stops at the first zero, is
			// run on each zero-separated piece in turn, up to the length l.
			size_t upto = 0;
			do
			{
				if (strpbrk(p + upto, SPECIALS))
					return false;
				upto += strlen(p + upto) + 1;
			} while (upto <= l);
			return true;
		}

		void PrepareState(tMatchState* ms, lua_State* L, CLuaWorkMeter* pMeter, const char* s, size_t ls, const char* p,
			size_t lp)
		{
			ms->L = L;
			ms->m_pMeter = pMeter;
			ms->m_iDepth = MAX_MATCH_DEPTH;
			ms->m_pSourceStart = s;
			ms->m_pSourceEnd = s + ls;
			ms->m_pPatternEnd = p + lp;
		}

		void RestartState(tMatchState* ms)
		{
			ms->m_uLevel = 0;
		}

		// Negative positions count from the end: -1 with len 5 gives 5, and -9 with len 5 gives 0,
		// which FindOrMatch raises to 1.
		lua_Integer RelativePosition(lua_Integer pos, size_t len)
		{
			if (pos >= 0)
				return pos;
			// 0u - (size_t)pos is the magnitude of pos, computed without signed overflow even for
			// the lowest integer.
			if (0u - (size_t)pos > len)
				return 0;
			return (lua_Integer)len + pos + 1;
		}

		int FindOrMatch(lua_State* L, bool bFind)
		{
			size_t ls, lp;
			const char* s = luaL_checklstring(L, 1, &ls);
			const char* p = luaL_checklstring(L, 2, &lp);
			lua_Integer init = RelativePosition(luaL_optinteger(L, 3, 1), ls);
			CLuaWorkMeter meter(L);
			// Starting past ls + 1 can never match, so nil is returned; ls + 1 itself still allows
			// an empty match at the end.
			if (init < 1)
				init = 1;
			else if (init > (lua_Integer)ls + 1)
			{
				lua_pushnil(L);
				return 1;
			}
			// A true fourth argument, or a pattern with no special characters, takes the plain
			// search.
			if (bFind && (lua_toboolean(L, 4) || NoSpecials(p, lp)))
			{
				const char* s2 = FindPlain(meter, s + init - 1, ls - (size_t)init + 1, p, lp);
				if (s2)
				{
					lua_pushinteger(L, (s2 - s) + 1);
					// The end is inclusive: a 3-byte needle found at offset 2 gives positions 3
					// and 5.
					lua_pushinteger(L, (s2 - s) + lp);
					return 2;
				}
			}
			else
			{
				tMatchState ms;
				const char* s1 = s + init - 1;
				// With '^', the loop below makes a single try at init.
				bool bAnchor = *p == '^';
				if (bAnchor)
				{
					p++;
					lp--;
				}
				PrepareState(&ms, L, &meter, s, ls, p, lp);
				do
				{
					RestartState(&ms);
					// Each start from init up to and including the subject end is tried with the
					// captures reset.
					if (const char* res = Match(&ms, s1, p))
					{
						if (bFind)
						{
							lua_pushinteger(L, (s1 - s) + 1);
							lua_pushinteger(L, res - s);
							return PushCaptures(&ms, nullptr, nullptr) + 2;
						}
						return PushCaptures(&ms, s1, res);
					}
				} while (s1++ < ms.m_pSourceEnd && !bAnchor);
			}
			lua_pushnil(L);
			return 1;
		}

		int LuaFunctionFind(lua_State* L)
		{
			return FindOrMatch(L, true);
		}

		int LuaFunctionMatch(lua_State* L)
		{
			return FindOrMatch(L, false);
		}

		// The state of one gmatch iterator, kept in a userdata upvalue.
		struct tGlobalMatch
		{
			const char* m_pSource;
			const char* m_pPattern;
			const char* m_pLastMatch;
			tMatchState m_State;
		};

		int GlobalMatchNext(lua_State* L)
		{
			// Upvalues 1 and 2 are the subject and pattern, which keeps the pointers in this block
			// valid while the iterator lives.
			tGlobalMatch* gm = static_cast<tGlobalMatch*>(lua_touserdata(L, lua_upvalueindex(3)));
			// The iterator may be called from another coroutine than the one that made it.
			CLuaWorkMeter meter(L);
			gm->m_State.L = L;
			gm->m_State.m_pMeter = &meter;
			// src may equal the end, so an empty match at the end can still be found.
			for (const char* src = gm->m_pSource; src <= gm->m_State.m_pSourceEnd; src++)
			{
				RestartState(&gm->m_State);
				const char* e = Match(&gm->m_State, src, gm->m_pPattern);
				// A match ending where the previous one ended is skipped: "%a*" over "ab cd"
				// yields only "ab" and "cd".
				if (e && e != gm->m_pLastMatch)
				{
					gm->m_pSource = gm->m_pLastMatch = e;
					return PushCaptures(&gm->m_State, src, e);
				}
			}
			return 0;
		}

		int LuaFunctionGmatch(lua_State* L)
		{
			size_t ls, lp;
			const char* s = luaL_checklstring(L, 1, &ls);
			const char* p = luaL_checklstring(L, 2, &lp);
			// The subject and pattern stay alive as upvalues of the iterator.
			lua_settop(L, 2);
			tGlobalMatch* gm = static_cast<tGlobalMatch*>(lua_newuserdata(L, sizeof(tGlobalMatch)));
			// No meter is set yet; GlobalMatchNext installs one on each call.
			PrepareState(&gm->m_State, L, nullptr, s, ls, p, lp);
			gm->m_pSource = s;
			gm->m_pPattern = p;
			gm->m_pLastMatch = nullptr;
			lua_pushcclosure(L, GlobalMatchNext, 3);
			return 1;
		}

		// Expands the replacement string at index 3: '%%' gives '%', '%0' the whole match, and
		// '%1'..'%9' a capture converted by luaL_tolstring. Any other byte after '%' is an error.
		void AddString(tMatchState* ms, luaL_Buffer* b, const char* s, const char* e)
		{
			size_t l;
			lua_State* L = ms->L;
			const char* news = lua_tolstring(L, 3, &l);
			ms->m_pMeter->Spend(1 + l / BYTES_PER_STEP);
			for (size_t i = 0; i < l; i++)
			{
				if (news[i] != ESCAPE)
					luaL_addchar(b, news[i]);
				else
				{
					i++;
					if (!isdigit(Byte(news[i])))
					{
						if (news[i] != ESCAPE)
							luaL_error(L, "invalid use of '%c' in replacement string", ESCAPE);
						luaL_addchar(b, news[i]);
					}
					else if (news[i] == '0')
						luaL_addlstring(b, s, e - s);
					else
					{
						// For '1' this gives index 0, which with no captures means the whole
						// match.
						PushOneCapture(ms, news[i] - '1', s, e);
						luaL_tolstring(L, -1, nullptr);
						lua_remove(L, -2);
						luaL_addvalue(b);
					}
				}
			}
		}

		void AddValue(tMatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr)
		{
			lua_State* L = ms->L;
			// For a function, the captures become its arguments and its one result is kept. For a
			// table, the first capture (or the whole match) is the key.
			switch (tr)
			{
			case LUA_TFUNCTION:
			{
				lua_pushvalue(L, 3);
				int n = PushCaptures(ms, s, e);
				lua_call(L, n, 1);
				break;
			}
			case LUA_TTABLE:
				PushOneCapture(ms, 0, s, e);
				lua_gettable(L, 3);
				break;
			default:
				AddString(ms, b, s, e);
				return;
			}
			if (!lua_toboolean(L, -1))
			{
				// nil or false keeps the original text.
				lua_pop(L, 1);
				lua_pushlstring(L, s, e - s);
			}
			else if (!lua_isstring(L, -1))
				luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
			luaL_addvalue(b);
		}

		int LuaFunctionGsub(lua_State* L)
		{
			// A function or table replacement can call scripts back from here, so room on the
			// native stack is checked first.
			LuaCheckStackLeft(L);
			size_t srcl, lp;
			const char* src = luaL_checklstring(L, 1, &srcl);
			const char* p = luaL_checklstring(L, 2, &lp);
			const char* lastmatch = nullptr;
			int tr = lua_type(L, 3);
			// The default of srcl + 1 covers every possible match, including an empty one at each
			// place.
			lua_Integer max_s = luaL_optinteger(L, 4, srcl + 1);
			bool bAnchor = *p == '^';
			lua_Integer n = 0;
			luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
				"string/function/table expected");
			CLuaWorkMeter meter(L);
			tMatchState ms;
			luaL_Buffer b;
			luaL_buffinit(L, &b);
			if (bAnchor)
			{
				p++;
				lp--;
			}
			PrepareState(&ms, L, &meter, src, srcl, p, lp);
			while (n < max_s)
			{
				RestartState(&ms);
				const char* e = Match(&ms, src, p);
				// As in gmatch, an empty match where the last match ended is not replaced; the
				// byte at src is copied and the search moves one on.
				if (e && e != lastmatch)
				{
					n++;
					AddValue(&ms, &b, src, e, tr);
					src = lastmatch = e;
				}
				else if (src < ms.m_pSourceEnd)
					luaL_addchar(&b, *src++);
				else
					break;
				// An anchored pattern gets exactly one try.
				if (bAnchor)
					break;
			}
			// The text after the last match is appended unchanged.
			luaL_addlstring(&b, src, ms.m_pSourceEnd - src);
			luaL_pushresult(&b);
			lua_pushinteger(L, n);
			return 2;
		}
	}

	void LuaInstallBoundedPatterns(lua_State* L)
	{
		const luaL_Reg rgFunctions[] = {
			{"find", LuaFunctionFind},
			{"match", LuaFunctionMatch},
			{"gmatch", LuaFunctionGmatch},
			{"gsub", LuaFunctionGsub},
			{nullptr, nullptr},
		};
		// Expects the global string table to exist; its four entries are overwritten in place.
		lua_getglobal(L, "string");
		luaL_setfuncs(L, rgFunctions, 0);
		lua_pop(L, 1);
	}
}
