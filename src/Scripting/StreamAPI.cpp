// The Stream and TextReader script classes. A script Stream is a CScriptStream
// holding the engine stream (none once closed); what the class keeps beside
// it (the text reader of readLine, whether the script closed it) lives in an
// attachment of the object, so that dropping an open stream can be reported.
#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>
#include "StreamAPI.h"
#include "Engine/TavrinContext.h"
#include "Engine/TavrinReplacingFile.h"
#include "Engine/TavrinStream.h"

namespace Tavrin3D
{
	namespace
	{
		// readLine reads into a buffer of this size; a longer line gives null.
		enum { LINE_BUFFER_SIZE = 1024 };
		// readBytes and readString read in pieces of this size, so the buffer
		// grows with the bytes that really arrive, never with a claimed count.
		enum { READ_CHUNK = 64 * 1024 };
		// The largest byte buffer or string a script can ask to read at once.
		const uint64 MAX_READ = 0x7FFFFFFF;

		// What a script Stream keeps beside the engine stream.
		class CStreamState : public IUserData
		{
		public:
			~CStreamState() override
			{
				m_pReader.reset();
				if (m_bOpen)
					Context::LogError("Script stream closed via garbage collection!");
			}

			std::unique_ptr<CTextReader> m_pReader;
			bool m_bOpen = true;
		};

		// The state of the stream object, attached on first use. Null when the
		// object's attachment slot is taken by something else.
		CStreamState* GetStreamState(CScriptStream* pStream)
		{
			if (IUserData* pData = pStream->GetUserData())
				return dynamic_cast<CStreamState*>(pData);
			CStreamState* pState = new CStreamState();
			pState->m_bOpen = pStream->m_Value.Get() != nullptr;
			pStream->AddUserData(pState);
			return pState;
		}

		// The CScriptTextReader behind a script TextReader; the reader is absent once closed.
		class CScriptTextReader : public CBaseObject
		{
		public:
			std::unique_ptr<CTextReader> m_pReader;
		};

		// 'this' as a script Stream (open or closed).
		CScriptStream* ThisStream(CNativeState* pState, void* pUser)
		{
			CBaseObject* pObject = nullptr;
			if (!pState->GetThis(static_cast<ReflectedClass*>(pUser), &pObject))
				return nullptr;
			CScriptStream* pStream = dynamic_cast<CScriptStream*>(pObject);
			if (!pStream)
				pState->Error("Stream expected for 'this'");
			return pStream;
		}

		// 'this' as an open stream; "stream closed" when the script closed it.
		Stream* ThisOpenStream(CNativeState* pState, void* pUser)
		{
			CScriptStream* pScriptStream = ThisStream(pState, pUser);
			if (!pScriptStream)
				return nullptr;
			if (!pScriptStream->m_Value)
			{
				pState->Error("stream closed");
				return nullptr;
			}
			return pScriptStream->m_Value.Get();
		}

		// Reads up to `count` bytes in pieces; the result holds what arrived.
		void ReadUpTo(Stream* pStream, uint64 count, std::vector<uint8>& data)
		{
			data.clear();
			while (data.size() < count)
			{
				size_t piece = (size_t)std::min<uint64>(count - data.size(), READ_CHUNK);
				size_t before = data.size();
				data.resize(before + piece);
				size_t got = pStream->Read(data.data() + before, piece);
				data.resize(before + got);
				if (got == 0)
					break;
			}
		}

		bool FunctionStreamClose(CNativeState* pState, int, void* pUser)
		{
			CScriptStream* pScriptStream = ThisStream(pState, pUser);
			if (!pScriptStream)
				return false;
			if (!pScriptStream->m_Value)
				return pState->Error("stream already closed");
			if (CStreamState* pStreamState = GetStreamState(pScriptStream))
			{
				pStreamState->m_pReader.reset();
				pStreamState->m_bOpen = false;
			}
			// A file being saved whole (createFile) takes its place now; when it
			// cannot, the old file stays and the script learns it here.
			Strong<Stream> pStream = pScriptStream->m_Value;
			pScriptStream->m_Value = nullptr;
			CReplacingFileStream* pSaving = dynamic_cast<CReplacingFileStream*>(pStream.Get());
			if (pSaving && !pSaving->Commit())
				return pState->Error("unable to write");
			return true;
		}

		bool FunctionStreamGetLength(CNativeState* pState, int, void* pUser)
		{
			CScriptStream* pScriptStream = ThisStream(pState, pUser);
			if (!pScriptStream)
				return false;
			if (!pScriptStream->m_Value)
				return pState->Error("stream already closed");
			pState->ReturnNumber((int64)pScriptStream->m_Value->GetLength());
			return true;
		}

		bool FunctionStreamGetPosition(CNativeState* pState, int, void* pUser)
		{
			CScriptStream* pScriptStream = ThisStream(pState, pUser);
			if (!pScriptStream)
				return false;
			if (!pScriptStream->m_Value)
				return pState->Error("stream already closed");
			pState->ReturnNumber((int64)pScriptStream->m_Value->Tell());
			return true;
		}

		// The fixed-width family: the stored type, and how the value reaches the script.
		enum eWidthKind { KIND_INT8, KIND_UINT8, KIND_INT16, KIND_UINT16, KIND_INT32, KIND_UINT32, KIND_INT64,
			KIND_UINT64, KIND_FLOAT, KIND_DOUBLE };

		template<class T>
		void ReturnValue(CNativeState* pState, T value)
		{
			if constexpr (std::is_same<T, float>::value || std::is_same<T, double>::value)
				pState->ReturnNumber(value);
			else if constexpr (sizeof(T) == 8)
				pState->ReturnNumber((int64)value);
			else if constexpr (sizeof(T) == 4)
				pState->ReturnNumber((int32)value);
			else
				pState->ReturnNumber((int32)value);   // sign- or zero-extended by T
		}

		template<class T>
		bool FunctionStreamRead(CNativeState* pState, int, void* pUser)
		{
			Stream* pStream = ThisOpenStream(pState, pUser);
			if (!pStream)
				return false;
			uint8 rgBuffer[sizeof(T)];
			if (pStream->Read(rgBuffer, sizeof(T)) != sizeof(T))
				return pState->Error("unable to read");
			// Little-endian on the stream, as on every host this runs on.
			T value;
			memcpy(&value, rgBuffer, sizeof(T));
			ReturnValue(pState, value);
			return true;
		}

		// The value of a write, checked as the width asks: the 8- and 16-bit
		// writes take any number and keep its low bits.
		template<class T>
		bool CheckWriteValue(CNativeState* pState, T& value)
		{
			if constexpr (sizeof(T) <= 2 && !std::is_floating_point<T>::value)
			{
				int32 iValue = 0;
				if (!pState->CheckNumber(0, iValue))
					return false;
				value = (T)iValue;
				return true;
			}
			else if constexpr (std::is_same<T, int32>::value || std::is_same<T, uint32>::value ||
				std::is_same<T, int64>::value || std::is_same<T, uint64>::value || std::is_same<T, float>::value ||
				std::is_same<T, double>::value)
			{
				return pState->CheckNumber(0, value);
			}
		}

		template<class T>
		bool FunctionStreamWrite(CNativeState* pState, int, void* pUser)
		{
			T value;
			if (!CheckWriteValue(pState, value))
				return false;
			Stream* pStream = ThisOpenStream(pState, pUser);
			if (!pStream)
				return false;
			uint8 rgBuffer[sizeof(T)];
			memcpy(rgBuffer, &value, sizeof(T));
			if (pStream->Write(rgBuffer, sizeof(T)) != sizeof(T))
				return pState->Error("unable to write");
			return true;
		}

		bool FunctionStreamReadBytes(CNativeState* pState, int, void* pUser)
		{
			uint64 count = 0;
			if (!pState->CheckNumber(0, count))
				return false;
			Stream* pStream = ThisOpenStream(pState, pUser);
			if (!pStream)
				return false;
			if (count > MAX_READ)
				return pState->Error("unable to read");
			std::vector<uint8> data;
			ReadUpTo(pStream, count, data);
			if (data.size() != count)
				return pState->Error("unable to read");
			pState->ReturnAndOwn(new CArgumentBytes(data.data(), data.size()));
			return true;
		}

		bool FunctionStreamReadString(CNativeState* pState, int, void* pUser)
		{
			Stream* pStream = ThisOpenStream(pState, pUser);
			if (!pStream)
				return false;
			// The LEB128 length: at most five bytes, below 2^31.
			uint64 length = 0;
			bool bEnded = false;
			for (int i = 0; i < 5; i++)
			{
				uint8 ucByte = 0;
				if (pStream->Read(&ucByte, 1) != 1)
					return pState->Error("unable to read string");
				length |= (uint64)(ucByte & 0x7F) << (7 * i);
				if (!(ucByte & 0x80))
				{
					bEnded = true;
					break;
				}
			}
			if (!bEnded || length >= 0x80000000ull)
				return pState->Error("unable to read string");
			std::vector<uint8> data;
			ReadUpTo(pStream, length, data);
			if (data.size() != length)
				return pState->Error("unable to read string");
			pState->ReturnString(reinterpret_cast<const TChar*>(data.data()), data.size());
			return true;
		}

		bool FunctionStreamWriteString(CNativeState* pState, int, void* pUser)
		{
			size_t length = 0;
			const TChar* szText = pState->CheckString(0, &length);
			if (!szText)
				return false;
			Stream* pStream = ThisOpenStream(pState, pUser);
			if (!pStream)
				return false;
			CBinaryWriter writer(pStream);
			if (!writer.WriteString(szText, length))
				return pState->Error("unable to write string");
			return true;
		}

		bool FunctionStreamWriteBytes(CNativeState* pState, int, void* pUser)
		{
			CArgument* pArgument = pState->GetArgument(0);
			const void* pData = nullptr;
			size_t length = 0;
			if (pArgument && pArgument->IsString())
			{
				pData = pArgument->ToString(&length);
			}
			else if (pArgument && pArgument->IsBytes())
			{
				CArgumentBytes* pBytes = static_cast<CArgumentBytes*>(pArgument);
				pData = pBytes->GetData();
				length = pBytes->GetLength();
				// An empty buffer without storage: nothing to write from.
				if (!pData && length == 0)
					return false;
			}
			else
				return pState->Error("Expected %s for argument %d", "bytes", 1);
			if (!pData)
				return false;
			Stream* pStream = ThisOpenStream(pState, pUser);
			if (!pStream)
				return false;
			if (length && pStream->Write(pData, length) != length)
				return pState->Error("unable to write bytes");
			return true;
		}

		// One line from a text reader into the line buffer; null at the end of the
		// text or for a line that does not fit.
		void ReturnLine(CNativeState* pState, CTextReader* pReader)
		{
			TChar szLine[LINE_BUFFER_SIZE];
			size_t length = 0;
			if (pReader->ReadLine(szLine, sizeof(szLine), &length))
				pState->ReturnString(szLine, length);
			else
				pState->ReturnNull();
		}

		bool FunctionStreamReadLine(CNativeState* pState, int, void* pUser)
		{
			CScriptStream* pScriptStream = ThisStream(pState, pUser);
			if (!pScriptStream)
				return false;
			if (!pScriptStream->m_Value)
				return pState->Error("stream closed");
			CStreamState* pStreamState = GetStreamState(pScriptStream);
			if (!pStreamState)
				return pState->Error("unable to read");
			if (!pStreamState->m_pReader)
				pStreamState->m_pReader.reset(new CTextReader(pScriptStream->m_Value.Get()));
			ReturnLine(pState, pStreamState->m_pReader.get());
			return true;
		}

		CScriptTextReader* ThisTextReader(CNativeState* pState, void* pUser)
		{
			CBaseObject* pObject = nullptr;
			if (!pState->GetThis(static_cast<ReflectedClass*>(pUser), &pObject))
				return nullptr;
			CScriptTextReader* pReader = dynamic_cast<CScriptTextReader*>(pObject);
			if (!pReader)
				pState->Error("TextReader expected for 'this'");
			return pReader;
		}

		CTextReader* ThisOpenTextReader(CNativeState* pState, void* pUser)
		{
			CScriptTextReader* pReader = ThisTextReader(pState, pUser);
			if (!pReader)
				return nullptr;
			if (!pReader->m_pReader)
			{
				pState->Error("TextReader is closed");
				return nullptr;
			}
			return pReader->m_pReader.get();
		}

		bool FunctionTextReaderContructor(CNativeState* pState, int, void* pUser)
		{
			Stream* pStream = pState->CheckStream(0);
			if (!pStream)
				return false;
			CScriptTextReader* pReader = new CScriptTextReader();
			pReader->SetReflectedClass(static_cast<ReflectedClass*>(pUser));
			pReader->m_pReader.reset(new CTextReader(pStream));
			pState->ReturnObject(pReader);
			pReader->Release();
			return true;
		}

		bool FunctionTextReaderClose(CNativeState* pState, int, void* pUser)
		{
			CScriptTextReader* pReader = ThisTextReader(pState, pUser);
			if (!pReader)
				return false;
			pReader->m_pReader.reset();
			return true;
		}

		bool FunctionTextReaderLoadText(CNativeState* pState, int, void* pUser)
		{
			CTextReader* pReader = ThisOpenTextReader(pState, pUser);
			if (!pReader)
				return false;
			size_t length = pReader->GetLength();
			const TChar* szText = pReader->GetText();
			if (szText)
				pState->ReturnString(szText, length);
			else
				pState->ReturnNull();
			return true;
		}

		bool FunctionTextReaderReadLine(CNativeState* pState, int, void* pUser)
		{
			CTextReader* pReader = ThisOpenTextReader(pState, pUser);
			if (!pReader)
				return false;
			ReturnLine(pState, pReader);
			return true;
		}

		bool FunctionTextReaderReadCharacter(CNativeState* pState, int, void* pUser)
		{
			CTextReader* pReader = ThisOpenTextReader(pState, pUser);
			if (!pReader)
				return false;
			char32_t cp = 0;
			if (pReader->ReadCharacter(cp))
				pState->ReturnNumber((int32)cp);
			else
				pState->ReturnNull();
			return true;
		}
	}

	namespace Reflection
	{
		void RegisterStreamFunctions(CScripting* pScripting)
		{
			ReflectedNamespace& global = pScripting->m_Global;
			ReflectedClass* pStream = global.NewClass("Stream", nullptr);
			pStream->RegisterFunction("close", "t", FunctionStreamClose, pStream);
			pStream->AddProperty(pStream, "length", ARGUMENT_LONGINTEGER, FunctionStreamGetLength, (NativeFunction)nullptr);
			pStream->AddProperty(pStream, "position", ARGUMENT_LONGINTEGER, FunctionStreamGetPosition, (NativeFunction)nullptr);
			pStream->RegisterFunction("readBytes", "ti", FunctionStreamReadBytes, pStream);
			pStream->RegisterFunction("readString", "t", FunctionStreamReadString, pStream);
			pStream->RegisterFunction("readLine", "t", FunctionStreamReadLine, pStream, true);
			pStream->RegisterFunction("writeBytes", "ts", FunctionStreamWriteBytes, pStream);
			pStream->RegisterFunction("writeString", "ts", FunctionStreamWriteString, pStream);

			pStream->RegisterFunction("readInt8", "t", FunctionStreamRead<int8>, pStream);
			pStream->RegisterFunction("readUInt8", "t", FunctionStreamRead<uint8>, pStream);
			pStream->RegisterFunction("readInt16", "t", FunctionStreamRead<int16>, pStream);
			pStream->RegisterFunction("readUInt16", "t", FunctionStreamRead<uint16>, pStream);
			pStream->RegisterFunction("readInt32", "t", FunctionStreamRead<int32>, pStream);
			pStream->RegisterFunction("readUInt32", "t", FunctionStreamRead<uint32>, pStream);
			pStream->RegisterFunction("readInt64", "t", FunctionStreamRead<int64>, pStream);
			pStream->RegisterFunction("readUInt64", "t", FunctionStreamRead<uint64>, pStream);
			pStream->RegisterFunction("readFloat", "t", FunctionStreamRead<float>, pStream);
			pStream->RegisterFunction("readDouble", "t", FunctionStreamRead<double>, pStream);

			pStream->RegisterFunction("writeInt8", "ti", FunctionStreamWrite<int8>, pStream);
			pStream->RegisterFunction("writeUInt8", "ti", FunctionStreamWrite<uint8>, pStream);
			pStream->RegisterFunction("writeInt16", "ti", FunctionStreamWrite<int16>, pStream);
			pStream->RegisterFunction("writeUInt16", "ti", FunctionStreamWrite<uint16>, pStream);
			pStream->RegisterFunction("writeInt32", "ti", FunctionStreamWrite<int32>, pStream);
			pStream->RegisterFunction("writeUInt32", "ti", FunctionStreamWrite<uint32>, pStream);
			pStream->RegisterFunction("writeInt64", "ti", FunctionStreamWrite<int64>, pStream);
			pStream->RegisterFunction("writeUInt64", "ti", FunctionStreamWrite<uint64>, pStream);
			pStream->RegisterFunction("writeFloat", "tf", FunctionStreamWrite<float>, pStream);
			pStream->RegisterFunction("writeDouble", "tf", FunctionStreamWrite<double>, pStream);

			ReflectedClass* pReader = global.NewClass("TextReader", nullptr);
			pScripting->m_pTextReaderClass = pReader;
			pReader->RegisterConstructor("tx", FunctionTextReaderContructor, pReader);
			pReader->RegisterFunction("close", "t", FunctionTextReaderClose, pReader);
			pReader->RegisterFunction("loadText", "t", FunctionTextReaderLoadText, pReader);
			pReader->RegisterFunction("readLine", "t", FunctionTextReaderReadLine, pReader);
			pReader->RegisterFunction("readCharacter", "t", FunctionTextReaderReadCharacter, pReader);
		}

		void ReturnScriptStream(CNativeState* pState, Stream* pStream)
		{
			pState->ReturnStream(pStream);
			if (!pStream)
				return;
			CArgument* pResult = pState->GetReturnValue().Get(pState->GetReturnValue().GetCount() - 1);
			CScriptStream* pScriptStream = pResult ? dynamic_cast<CScriptStream*>(pResult->ToObject()) : nullptr;
			if (pScriptStream)
				GetStreamState(pScriptStream);
		}
	}
}
