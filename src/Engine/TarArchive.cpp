// Read-only tar archives as file managers.
#include <climits>
#include <cstring>
#include "Engine/TavrinFileSystem.h"
#include "Engine/TavrinHash.h"
#include "Engine/TavrinString.h"

namespace Tavrin3D
{
	namespace
	{
		// Header layout (ustar).
		enum
		{
			TAR_NAME = 0, TAR_NAME_SIZE = 100,
			TAR_SIZE = 124, TAR_SIZE_SIZE = 12,
			TAR_MTIME = 136, TAR_MTIME_SIZE = 12,
			TAR_CHECKSUM = 148, TAR_CHECKSUM_SIZE = 8,
			TAR_TYPE = 156,
			TAR_MAGIC = 257,
			TAR_PREFIX = 345, TAR_PREFIX_SIZE = 155,
		};

		// Reads an octal number that lies wholly inside its field: leading spaces,
		// octal digits, then a NUL or a space (or the end of the field). A field
		// that is blank or starts with NUL is 0. False for any other character,
		// including the base-256 form, which no member here needs.
		bool ParseOctal(const uint8* pField, size_t width, uint64& value)
		{
			value = 0;
			size_t i = 0;
			while (i < width && pField[i] == ' ')
				i++;
			if (i == width || pField[i] == 0)
				return true;
			size_t digits = 0;
			for (; i < width && pField[i] >= '0' && pField[i] <= '7'; i++, digits++)
				value = value * 8 + (pField[i] - '0');
			if (digits == 0)
				return false;
			return i == width || pField[i] == 0 || pField[i] == ' ';
		}

		bool IsZeroBlock(const uint8* pBlock)
		{
			for (size_t i = 0; i < CTARArchive::BLOCK_SIZE; i++)
			{
				if (pBlock[i])
					return false;
			}
			return true;
		}

		// Accepts the checksum computed over unsigned bytes and the one computed
		// over signed bytes (written by some old tools).
		bool ChecksumMatches(const uint8* pBlock, uint64 stored)
		{
			int64 unsignedSum = 0;
			int64 signedSum = 0;
			for (size_t i = 0; i < CTARArchive::BLOCK_SIZE; i++)
			{
				uint8 b = (i >= TAR_CHECKSUM && i < TAR_CHECKSUM + TAR_CHECKSUM_SIZE) ? (uint8)' ' : pBlock[i];
				unsignedSum += b;
				signedSum += (int8)b;
			}
			return (int64)stored == unsignedSum || (int64)stored == signedSum;
		}
	}

	// ---- CTARArchive::CDirectoryEntry ----

	CTARArchive::CDirectoryEntry::CDirectoryEntry(const TChar* szName, size_t length, bool bDirectory, size_t member, bool bCaseSensitive)
		: m_bDirectory(bDirectory), m_Member(member), m_szName(szName, length), m_bCaseSensitive(bCaseSensitive)
	{
	}

	uint32 CTARArchive::CDirectoryEntry::Key(const TChar* szName, size_t length) const
	{
		return CRC32Hash::GetHash(szName, length, !m_bCaseSensitive);
	}

	void CTARArchive::CDirectoryEntry::Clear()
	{
		for (CDirectoryEntry* pChild : m_Order)
			delete pChild;
		m_Order.clear();
		m_Children.clear();
	}

	CTARArchive::CDirectoryEntry* CTARArchive::CDirectoryEntry::Find(const TChar* szName, size_t length) const
	{
		auto range = m_Children.equal_range(Key(szName, length));
		for (auto it = range.first; it != range.second; ++it)
		{
			const TString& name = it->second->m_szName;
			if (name.size() != length)
				continue;
			if (m_bCaseSensitive ? memcmp(name.data(), szName, length) == 0
				: StringManager::ToLower(name) == StringManager::ToLower(szName, length))
				return it->second;
		}
		return nullptr;
	}

	void CTARArchive::CDirectoryEntry::Add(CDirectoryEntry* pChild)
	{
		m_Children.emplace(Key(pChild->m_szName.data(), pChild->m_szName.size()), pChild);
		m_Order.push_back(pChild);
	}

	// ---- CTARArchive ----

	CTARArchive::CTARArchive()
		: m_MemberCapacity(0), m_MemberCount(0), m_pMembers(nullptr), m_Root("", 0, true, 0, true)
	{
	}

	CTARArchive::~CTARArchive()
	{
		Reset();
	}

	void CTARArchive::Reset()
	{
		m_Root.Clear();
		_TFree(m_pMembers);
		m_pMembers = nullptr;
		m_MemberCapacity = 0;
		m_MemberCount = 0;
		m_pStream = nullptr;
	}

	bool CTARArchive::AddMember(const tMember& member, size_t maxMembers)
	{
		if (m_MemberCount == m_MemberCapacity)
		{
			// Doubles from 1, but never beyond what the archive can hold.
			size_t capacity = m_MemberCapacity ? m_MemberCapacity * 2 : 1;
			if (capacity > maxMembers)
				capacity = maxMembers;
			if (capacity <= m_MemberCount)
				return false;
			tMember* pMembers = static_cast<tMember*>(_TRealloc(m_pMembers, capacity * sizeof(tMember)));
			if (!pMembers)
				return false;
			m_pMembers = pMembers;
			m_MemberCapacity = capacity;
		}
		m_pMembers[m_MemberCount++] = member;
		return true;
	}

	bool CTARArchive::Read(Stream* pStream)
	{
		Reset();
		if (!pStream)
			return false;
		m_pStream = pStream;

		size_t length = pStream->GetLength();
		size_t position = pStream->Tell();
		if (position > length)
			position = length;
		// Every member takes one header block at least.
		size_t maxMembers = (length - position) / BLOCK_SIZE;

		uint8 header[BLOCK_SIZE];
		bool bGood = true;
		// A short read or a zero block is the end of the archive.
		while (pStream->Read(header, BLOCK_SIZE) == BLOCK_SIZE && !IsZeroBlock(header))
		{
			// The checksum and the size decide whether the header is sound and
			// where the next one lies: when either is not an octal number the
			// header is bad, and so is the archive. The time is only kept, so a
			// time that is not a number is taken as 0.
			uint64 checksum, size, modified;
			if (!ParseOctal(header + TAR_CHECKSUM, TAR_CHECKSUM_SIZE, checksum) || !ChecksumMatches(header, checksum)
				|| !ParseOctal(header + TAR_SIZE, TAR_SIZE_SIZE, size))
			{
				bGood = false;
				break;
			}
			if (!ParseOctal(header + TAR_MTIME, TAR_MTIME_SIZE, modified))
				modified = 0;

			// The member's data must lie wholly inside the stream.
			size_t offset = pStream->Tell();
			if (offset > length || size > (uint64)(length - offset))
			{
				bGood = false;
				break;
			}

			TChar type = (TChar)header[TAR_TYPE];
			if (type == 0)
				type = '0';
			if (type == '0' || type == '5')
			{
				// Text fields end at their first NUL or at their width.
				TString raw;
				if (memcmp(header + TAR_MAGIC, "ustar", 5) == 0)
				{
					const TChar* szPrefix = reinterpret_cast<const TChar*>(header + TAR_PREFIX);
					size_t prefixLength = strnlen(szPrefix, TAR_PREFIX_SIZE);
					if (prefixLength)
					{
						raw.assign(szPrefix, prefixLength);
						raw += '/';
					}
				}
				const TChar* szName = reinterpret_cast<const TChar*>(header + TAR_NAME);
				raw.append(szName, strnlen(szName, TAR_NAME_SIZE));

				// Members stay inside the archive's own tree: a leading '/' is
				// ignored and a path that climbs above the tree is left out.
				TString path;
				if (NormalisePath(raw.c_str(), path) && !path.empty())
				{
					tMember member;
					_strlcpy(member.m_szPath, path.c_str(), sizeof(member.m_szPath));
					member.m_cType = type;
					member.m_Offset = offset;
					member.m_Size = (size_t)size;
					member.m_iModifiedTime = (int64)modified;
					if (!AddMember(member, maxMembers))
					{
						bGood = false;
						break;
					}
				}
			}

			// Skip the data and its padding; the last member may lack the padding.
			size_t next = offset + (size_t)size;
			size_t padding = (BLOCK_SIZE - (size_t)(size % BLOCK_SIZE)) % BLOCK_SIZE;
			next = (length - next < padding) ? length : next + padding;
			if (next > (size_t)LONG_MAX || !pStream->Seek((long)next, SEEK_ORIGIN_BEGIN))
			{
				bGood = false;
				break;
			}
		}

		if (!bGood)
		{
			Reset();
			return false;
		}
		BuildTree();
		return true;
	}

	void CTARArchive::BuildTree()
	{
		m_Root.Clear();
		for (size_t index = 0; index < m_MemberCount; index++)
		{
			const tMember& member = m_pMembers[index];
			if (member.m_cType != '0')
				continue;
			// Directories exist through the files below them.
			CDirectoryEntry* pDirectory = &m_Root;
			const TChar* p = member.m_szPath;
			for (;;)
			{
				const TChar* pSlash = strchr(p, '/');
				if (!pSlash)
				{
					size_t length = strlen(p);
					if (length == 0)
						break;
					if (pDirectory->Find(p, length))
					{
						// The first member of a path wins.
						TASSERT_TEXT("0 && it != m_Children.end()");
						break;
					}
					pDirectory->Add(new CDirectoryEntry(p, length, false, index, pDirectory->m_bCaseSensitive));
					break;
				}
				size_t length = (size_t)(pSlash - p);
				CDirectoryEntry* pChild = pDirectory->Find(p, length);
				if (!pChild)
				{
					pChild = new CDirectoryEntry(p, length, true, 0, pDirectory->m_bCaseSensitive);
					pDirectory->Add(pChild);
				}
				else if (!pChild->m_bDirectory)
				{
					// A directory component that names a file: the path is not added.
					break;
				}
				pDirectory = pChild;
				p = pSlash + 1;
			}
		}
	}

	CTARArchive::CDirectoryEntry* CTARArchive::Walk(const TChar* szPath) const
	{
		TString path;
		if (!NormalisePath(szPath, path))
			return nullptr;
		CDirectoryEntry* pEntry = const_cast<CDirectoryEntry*>(&m_Root);
		size_t start = 0;
		while (start < path.size())
		{
			if (!pEntry->m_bDirectory)
				return nullptr;
			size_t slash = path.find('/', start);
			size_t end = slash == TString::npos ? path.size() : slash;
			pEntry = pEntry->Find(path.data() + start, end - start);
			if (!pEntry)
				return nullptr;
			start = end + 1;
		}
		return pEntry;
	}

	Stream* CTARArchive::Open(const TChar* szPath, bool bWrite)
	{
		if (bWrite || !m_pStream)
			return nullptr;
		CDirectoryEntry* pEntry = Walk(szPath);
		if (!pEntry || pEntry->m_bDirectory)
			return nullptr;
		const tMember& member = m_pMembers[pEntry->m_Member];
		return new CStreamRangeStream(m_pStream, member.m_Offset, member.m_Size);
	}

	bool CTARArchive::Exists(const TChar* szPath, bool bFile, bool bDirectory)
	{
		CDirectoryEntry* pEntry = Walk(szPath);
		if (!pEntry)
			return false;
		return pEntry->m_bDirectory ? bDirectory : bFile;
	}

	bool CTARArchive::Enumerate(const TChar* szPath, CFileMgr::EnumerateCallback pfnCallback, void* pUser)
	{
		CDirectoryEntry* pDirectory = Walk(szPath);
		if (!pDirectory || !pDirectory->m_bDirectory || !pfnCallback)
			return true;
		const TChar* szDirectory = szPath ? szPath : "";
		for (CDirectoryEntry* pChild : pDirectory->m_Order)
		{
			CFileMgr::tDirectoryEntry entry = { szDirectory, pChild->m_szName.c_str(), !pChild->m_bDirectory, pChild->m_bDirectory };
			if (!pfnCallback(entry, pUser))
				return false;
		}
		return true;
	}
}
