// The library's exports: one table of signatures, the choice of the exported
// name by system and bitness, and the search for the shared library.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Iccheci
{
    /// <summary>
    /// One function that the native library exports: its plain name, its
    /// calling convention on 32-bit Windows and its signature, a delegate type.
    /// </summary>
    public sealed class NativeExport
    {
        internal NativeExport(string name, Type signature)
        {
            Name = name;
            Signature = signature;
            var attr = (UnmanagedFunctionPointerAttribute)Attribute.GetCustomAttribute(
                signature, typeof(UnmanagedFunctionPointerAttribute));
            Convention = attr.CallingConvention;
            ParameterInfo[] ps = signature.GetMethod("Invoke").GetParameters();
            ArgumentCount = ps.Length;
            int bytes = 0;
            foreach (ParameterInfo p in ps)
                bytes += p.ParameterType == typeof(Guid) ? 16 : 4;
            X86ArgumentBytes = bytes;
        }

        /// <summary>The plain name, as declared in the C header (<c>IccHeciGetProfileCmd</c>).</summary>
        public string Name { get; private set; }

        /// <summary>The delegate type that declares the function's signature.</summary>
        public Type Signature { get; private set; }

        /// <summary>
        /// <see cref="CallingConvention.StdCall"/> or <see cref="CallingConvention.Cdecl"/>:
        /// the convention on 32-bit Windows. Elsewhere there is one convention.
        /// </summary>
        public CallingConvention Convention { get; private set; }

        /// <summary>The number of arguments.</summary>
        public int ArgumentCount { get; private set; }

        /// <summary>The bytes of arguments that a 32-bit x86 caller pushes
        /// (4 for each argument, 16 for a GUID passed by value).</summary>
        public int X86ArgumentBytes { get; private set; }

        /// <summary>
        /// The exported name to look up: on 32-bit Windows, a stdcall function's
        /// decorated name (<c>_IccHeciGetProfileCmd@48</c>); otherwise the plain name.
        /// </summary>
        /// <param name="windows">true for Windows.</param>
        /// <param name="pointerSize">4 or 8, the size of a pointer in the process.</param>
        /// <returns>The name as the library exports it there.</returns>
        public string SymbolFor(bool windows, int pointerSize)
        {
            if (windows && pointerSize == 4 && Convention == CallingConvention.StdCall)
                return "_" + Name + "@" + X86ArgumentBytes;
            return Name;
        }

        /// <summary>The name, the convention and the argument bytes.</summary>
        /// <returns>For example <c>IccHeciGetProfileCmd StdCall 48</c>.</returns>
        public override string ToString()
        {
            return Name + " " + Convention + " " + X86ArgumentBytes;
        }
    }

    /// <summary>The one table of the library's exports, and the names this process takes.</summary>
    public static class NativeExports
    {
        private static readonly ReadOnlyCollection<NativeExport> all = new ReadOnlyCollection<NativeExport>(new[]
        {
            // ---- Command layer
            E("IccSetVerboseLevel", typeof(Native.IccSetVerboseLevel)),
            E("IccSetTraceSink", typeof(Native.IccSetTraceSink)),
            E("IccSetCapture", typeof(Native.IccSetCapture)),
            E("IccHeciGetProfileCmd", typeof(Native.IccHeciGetProfileCmd)),
            E("IccHeciSetProfileCmd", typeof(Native.IccHeciSetProfileCmd)),
            E("IccHeciSetClockEnablesCmd", typeof(Native.IccHeciSetClockEnablesCmd)),
            E("IccHeciGetClockEnablesMask", typeof(Native.IccHeciGetClockEnablesMask)),
            E("IccHeciLockIccRegistersGetCmd", typeof(Native.IccHeciLockIccRegistersGetCmd)),
            E("IccHeciLockIccRegistersSetCmd", typeof(Native.IccHeciLockIccRegistersSetCmd)),
            E("IccHeciGetClockCapabilitiesCmd", typeof(Native.IccHeciGetClockCapabilitiesCmd)),
            E("IccHeciGetClockRangeDefinitionRecordCmd", typeof(Native.IccHeciGetClockRangeDefinitionRecordCmd)),
            E("IccHeciGetRecordCmd", typeof(Native.IccHeciGetRecordCmd)),
            E("IccHeciWriteUOBRecordCmd", typeof(Native.IccHeciWriteUOBRecordCmd)),
            E("IccHeciReadRegistersCmd", typeof(Native.IccHeciReadRegistersCmd)),
            E("IccHeciWriteRegistersCmd", typeof(Native.IccHeciWriteRegistersCmd)),
            E("IccHeciGetDebugData", typeof(Native.IccHeciGetDebugData)),
            E("IccHeciEndOfPostCmd", typeof(Native.IccHeciEndOfPostCmd)),
            // ---- Transport
            E("HeciChannelOpenStub", typeof(Native.HeciChannelOpenStub)),
            E("HeciSendAndReceive", typeof(Native.HeciSendAndReceive)),
            E("HeciSendAndReceiveWin", typeof(Native.HeciSendAndReceiveWin)),
            E("HeciOpenHandle", typeof(Native.HeciOpenHandle)),
            E("HeciOverlappedOpenHandle", typeof(Native.HeciOpenHandle)),
            E("HeciOpenFixedAddressHandle", typeof(Native.HeciOpenHandle)),
            E("HeciConnectClient", typeof(Native.HeciConnectClient)),
            E("HeciIoCtl", typeof(Native.HeciIoCtl)),
            E("HeciWrite", typeof(Native.HeciWrite)),
            E("HeciRead", typeof(Native.HeciRead)),
            E("HeciClose", typeof(Native.HeciClose)),
            E("HeciChannelOpen", typeof(Native.HeciChannelOpen)),
            E("HeciChannelClose", typeof(Native.HeciChannelClose)),
            // ---- Library information
            E("IccGetLibraryVersion", typeof(Native.IccGetLibraryVersion)),
            E("IccLibStatusName", typeof(Native.IccLibStatusName)),
        });

        private static NativeExport E(string name, Type signature)
        {
            return new NativeExport(name, signature);
        }

        /// <summary>Every export of the library, each once.</summary>
        public static ReadOnlyCollection<NativeExport> All
        {
            get { return all; }
        }

        /// <summary>true when this process runs on Windows.</summary>
        public static bool IsWindows
        {
            get { return Path.DirectorySeparatorChar == '\\'; }
        }

        /// <summary>
        /// The names that this process looks up in the library, in the order of
        /// <see cref="All"/>: decorated stdcall names in a 32-bit Windows process,
        /// plain names elsewhere.
        /// </summary>
        /// <returns>One name per export.</returns>
        public static string[] SymbolsForThisProcess()
        {
            var names = new string[all.Count];
            for (int i = 0; i < names.Length; ++i)
                names[i] = all[i].SymbolFor(IsWindows, IntPtr.Size);
            return names;
        }
    }

    /// <summary>The delegate types of the exports and the bound library.</summary>
    internal static class Native
    {
        // ---- Signatures. StdCall or Cdecl is the 32-bit Windows convention;
        // elsewhere both mean the one convention of the system.
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccSetVerboseLevel(byte level);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate uint IccSetTraceSink(IntPtr sink, IntPtr context);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void TraceSink(IntPtr context, IntPtr text, uint length);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate uint IccSetCapture([MarshalAs(UnmanagedType.LPStr)] string path);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciGetProfileCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            ref byte profileByte, ref byte profile, ref byte profileFlag, ref byte profileNibble, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciSetProfileCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            byte profile, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciSetClockEnablesCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            uint enablesWord1, uint enablesWord2, uint noResponse, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciGetClockEnablesMask(byte useStub, IntPtr handle, uint timeoutMs,
            byte queryByte, ref uint maskWord1, ref uint maskWord2, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciLockIccRegistersGetCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            [In, Out] byte[] lockList, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciLockIccRegistersSetCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            uint lockFlags, [In] byte[] lockList, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciGetClockCapabilitiesCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            ref uint capabilityPair, ref byte capabilityBits, ref uint capabilityWord, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciGetClockRangeDefinitionRecordCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            byte firstSelector, byte secondSelector, [In, Out] byte[] rangeDefinitionRecord, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciGetRecordCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            byte firstSelector, byte secondSelector, [In, Out] byte[] record, uint recordCapacity, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciWriteUOBRecordCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            [In] byte[] record, ref ushort writeResult, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciReadRegistersCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            [In, Out] byte[] registerBlock, uint blockCapacity, byte readOption, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciWriteRegistersCmd(byte useStub, IntPtr handle, uint timeoutMs,
            byte overrideHeader, uint overrideApiVersion, uint overrideCommand, uint overrideBufferLength,
            uint noResponse, [In] byte[] registerBlock, ref ushort writeResult, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciGetDebugData(byte useStub, IntPtr handle, uint timeoutMs,
            [In, Out] byte[] debugData, ref uint iccStatus);
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint IccHeciEndOfPostCmd(byte useStub, IntPtr handle, uint timeoutMs,
            ref byte endOfPostResult);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate uint HeciChannelOpenStub(ref IntPtr handle);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate uint HeciSendAndReceive(byte useStub, IntPtr handle, uint timeoutMs,
            [In] byte[] request, ref uint reqSize, [In, Out] byte[] response, ref uint respSize);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate uint HeciSendAndReceiveWin(IntPtr handle, uint timeoutMs,
            [In] byte[] request, ref uint reqSize, [In, Out] byte[] response, ref uint respSize);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte HeciOpenHandle(Guid interfaceGuid, ref IntPtr handle, ref uint lastWinApiError);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte HeciConnectClient(IntPtr handle, Guid clientGuid,
            [In, Out] byte[] clientProperties, ref uint lastWinApiError);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte HeciIoCtl(IntPtr handle, uint ioControlCode, [In] byte[] inBuffer,
            uint inBufferSize, [In, Out] byte[] outBuffer, uint outBufferSize, ref uint bytesReturned,
            ref uint lastWinApiError);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte HeciWrite(IntPtr handle, [In] byte[] buffer, uint bytesToWrite,
            ref uint bytesWritten, ref uint lastWinApiError);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte HeciRead(IntPtr handle, [In, Out] byte[] buffer, uint bytesToRead,
            ref uint bytesRead, ref uint lastWinApiError);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate byte HeciClose(IntPtr handle, ref uint lastWinApiError);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate uint HeciChannelOpen(ref IntPtr handle, ref Guid clientGuid);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate uint HeciChannelClose(IntPtr handle);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate IntPtr IccGetLibraryVersion();
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate IntPtr IccLibStatusName(uint status);

        // ---- The library, loaded on first use and never unloaded: every
        // delegate below stays valid for the process's life, so a finalizer
        // that closes a channel at exit still reaches a loaded library.
        private static readonly object loadLock = new object();
        private static volatile Bound bound;
        private static LibraryLoadException loadError;

        internal static Bound Lib
        {
            get
            {
                Bound b = bound;
                if (b != null)
                    return b;
                bool loadedNow = false;
                lock (loadLock)
                {
                    if (bound == null)
                    {
                        if (loadError != null)
                            throw loadError;
                        try
                        {
                            bound = Loader.FindAndLoad();
                            loadedNow = true;
                        }
                        catch (LibraryLoadException e)
                        {
                            loadError = e;
                            throw;
                        }
                    }
                    b = bound;
                }
                // Outside the lock: the default sink calls into the library.
                if (loadedNow)
                    Library.OnLoaded();
                return b;
            }
        }

        /// <summary>The library if it is loaded already, else null; never loads it.</summary>
        internal static Bound LoadedOrNull()
        {
            return bound;
        }

        /// <summary>Every export, bound. Fields are set once and never change.</summary>
        internal sealed class Bound
        {
            internal string Path;
            internal string FoundBy;
            internal IccSetVerboseLevel SetVerboseLevel;
            internal IccSetTraceSink SetTraceSink;
            internal IccSetCapture SetCapture;
            internal IccHeciGetProfileCmd GetProfile;
            internal IccHeciSetProfileCmd SetProfile;
            internal IccHeciSetClockEnablesCmd SetClockEnables;
            internal IccHeciGetClockEnablesMask GetClockEnablesMask;
            internal IccHeciLockIccRegistersGetCmd LockGet;
            internal IccHeciLockIccRegistersSetCmd LockSet;
            internal IccHeciGetClockCapabilitiesCmd GetClockCapabilities;
            internal IccHeciGetClockRangeDefinitionRecordCmd GetClockRange;
            internal IccHeciGetRecordCmd GetRecord;
            internal IccHeciWriteUOBRecordCmd WriteUobRecord;
            internal IccHeciReadRegistersCmd ReadRegisters;
            internal IccHeciWriteRegistersCmd WriteRegisters;
            internal IccHeciGetDebugData GetDebugData;
            internal IccHeciEndOfPostCmd EndOfPost;
            internal HeciChannelOpenStub OpenStub;
            internal HeciSendAndReceive SendAndReceive;
            internal HeciChannelOpen Open;
            internal HeciChannelClose Close;
            internal IccGetLibraryVersion GetLibraryVersion;
            internal IccLibStatusName StatusName;
            internal Dictionary<string, Delegate> ByName = new Dictionary<string, Delegate>();

            internal T Get<T>(string name) where T : class
            {
                return ByName[name] as T;
            }

            internal string NameOf(uint status)
            {
                IntPtr p = StatusName(status);
                return p == IntPtr.Zero ? "unknown" : Marshal.PtrToStringAnsi(p);
            }
        }

        internal static Bound Bind(string path, string foundBy, IntPtr module)
        {
            var b = new Bound { Path = path, FoundBy = foundBy };
            foreach (NativeExport e in NativeExports.All)
            {
                string symbol = e.SymbolFor(NativeExports.IsWindows, IntPtr.Size);
                IntPtr fn = Loader.Symbol(module, symbol);
                if (fn == IntPtr.Zero)
                    throw new LibraryLoadException(string.Format(
                        "iccheci: {0} ({1}) does not export {2}", path, foundBy, symbol));
                b.ByName[e.Name] = Marshal.GetDelegateForFunctionPointer(fn, e.Signature);
            }
            b.SetVerboseLevel = b.Get<IccSetVerboseLevel>("IccSetVerboseLevel");
            b.SetTraceSink = b.Get<IccSetTraceSink>("IccSetTraceSink");
            b.SetCapture = b.Get<IccSetCapture>("IccSetCapture");
            b.GetProfile = b.Get<IccHeciGetProfileCmd>("IccHeciGetProfileCmd");
            b.SetProfile = b.Get<IccHeciSetProfileCmd>("IccHeciSetProfileCmd");
            b.SetClockEnables = b.Get<IccHeciSetClockEnablesCmd>("IccHeciSetClockEnablesCmd");
            b.GetClockEnablesMask = b.Get<IccHeciGetClockEnablesMask>("IccHeciGetClockEnablesMask");
            b.LockGet = b.Get<IccHeciLockIccRegistersGetCmd>("IccHeciLockIccRegistersGetCmd");
            b.LockSet = b.Get<IccHeciLockIccRegistersSetCmd>("IccHeciLockIccRegistersSetCmd");
            b.GetClockCapabilities = b.Get<IccHeciGetClockCapabilitiesCmd>("IccHeciGetClockCapabilitiesCmd");
            b.GetClockRange = b.Get<IccHeciGetClockRangeDefinitionRecordCmd>("IccHeciGetClockRangeDefinitionRecordCmd");
            b.GetRecord = b.Get<IccHeciGetRecordCmd>("IccHeciGetRecordCmd");
            b.WriteUobRecord = b.Get<IccHeciWriteUOBRecordCmd>("IccHeciWriteUOBRecordCmd");
            b.ReadRegisters = b.Get<IccHeciReadRegistersCmd>("IccHeciReadRegistersCmd");
            b.WriteRegisters = b.Get<IccHeciWriteRegistersCmd>("IccHeciWriteRegistersCmd");
            b.GetDebugData = b.Get<IccHeciGetDebugData>("IccHeciGetDebugData");
            b.EndOfPost = b.Get<IccHeciEndOfPostCmd>("IccHeciEndOfPostCmd");
            b.OpenStub = b.Get<HeciChannelOpenStub>("HeciChannelOpenStub");
            b.SendAndReceive = b.Get<HeciSendAndReceive>("HeciSendAndReceive");
            b.Open = b.Get<HeciChannelOpen>("HeciChannelOpen");
            b.Close = b.Get<HeciChannelClose>("HeciChannelClose");
            b.GetLibraryVersion = b.Get<IccGetLibraryVersion>("IccGetLibraryVersion");
            b.StatusName = b.Get<IccLibStatusName>("IccLibStatusName");
            return b;
        }
    }

    /// <summary>
    /// Finds and loads the native library: <c>ICCHECI_LIBRARY</c>, then beside
    /// the assembly, then the system's search.
    /// </summary>
    internal static class Loader
    {
        internal struct Candidate
        {
            internal string FoundBy;
            internal string Path;
            internal bool IsFile;   // taken only when the file exists
        }

        internal static string[] FileNames(bool windows)
        {
            if (windows)
                return new[] { "iccheci.dll" };
            return new[] { "libiccheci.so." + BuildInfo.LibraryMajor, "libiccheci.so" };
        }

        internal static string RuntimeIdentifier(bool windows, int pointerSize)
        {
            if (windows)
                return pointerSize == 4 ? "win-x86" : "win-x64";
            return "linux-x64";
        }

        internal static List<Candidate> Candidates(string environmentValue, string assemblyDir,
                                                   bool windows, int pointerSize)
        {
            var list = new List<Candidate>();
            if (!string.IsNullOrEmpty(environmentValue))
            {
                list.Add(new Candidate { FoundBy = "ICCHECI_LIBRARY", Path = environmentValue });
                return list;
            }
            string[] names = FileNames(windows);
            if (!string.IsNullOrEmpty(assemblyDir))
            {
                foreach (string n in names)
                    list.Add(new Candidate { FoundBy = "beside the assembly",
                        Path = System.IO.Path.Combine(assemblyDir, n), IsFile = true });
                string rid = System.IO.Path.Combine(assemblyDir, "runtimes",
                    RuntimeIdentifier(windows, pointerSize), "native");
                foreach (string n in names)
                    list.Add(new Candidate { FoundBy = "beside the assembly",
                        Path = System.IO.Path.Combine(rid, n), IsFile = true });
            }
            foreach (string n in names)
                list.Add(new Candidate { FoundBy = "system search", Path = n });
            return list;
        }

        internal static Native.Bound FindAndLoad()
        {
            string dir = null;
            try
            {
                string loc = typeof(Loader).Assembly.Location;
                if (!string.IsNullOrEmpty(loc))
                    dir = System.IO.Path.GetDirectoryName(loc);
            }
            catch (Exception)
            {
                dir = null;  // an assembly loaded from bytes has no directory
            }
            var tried = new List<string>();
            string lastError = null;
            foreach (Candidate c in Candidates(Environment.GetEnvironmentVariable("ICCHECI_LIBRARY"),
                                               dir, NativeExports.IsWindows, IntPtr.Size))
            {
                if (c.IsFile && !File.Exists(c.Path))
                {
                    tried.Add(c.Path);
                    continue;
                }
                string error;
                IntPtr module = Open(c.Path, out error);
                if (module == IntPtr.Zero)
                {
                    if (c.FoundBy != "system search")
                        throw new LibraryLoadException(string.Format(
                            "iccheci: cannot load {0} ({1}): {2}", c.Path, c.FoundBy, error));
                    tried.Add(c.Path);
                    lastError = error;
                    continue;
                }
                return Native.Bind(c.Path, c.FoundBy, module);
            }
            throw new LibraryLoadException(string.Format(
                "iccheci: the library was not found; tried {0}{1}. Set ICCHECI_LIBRARY to its path.",
                string.Join(", ", tried.ToArray()), lastError != null ? " (" + lastError + ")" : ""));
        }

        // ---- Opening a module: NativeLibrary where the runtime has it (.NET
        // Core 3 and later, looked up by reflection so that this assembly
        // builds for the 4.x profile), else LoadLibrary or dlopen.
        private static readonly Type nativeLibrary =
            Type.GetType("System.Runtime.InteropServices.NativeLibrary", false);

        internal static IntPtr Open(string path, out string error)
        {
            error = null;
            if (nativeLibrary != null)
            {
                MethodInfo tryLoad = nativeLibrary.GetMethod("TryLoad",
                    new[] { typeof(string), typeof(IntPtr).MakeByRefType() });
                if (tryLoad != null)
                {
                    var args = new object[] { path, IntPtr.Zero };
                    if ((bool)tryLoad.Invoke(null, args))
                        return (IntPtr)args[1];
                    error = "NativeLibrary.TryLoad failed";
                    return IntPtr.Zero;
                }
            }
            if (NativeExports.IsWindows)
            {
                IntPtr h = LoadLibraryW(path);
                if (h == IntPtr.Zero)
                {
                    int code = Marshal.GetLastWin32Error();
                    error = new System.ComponentModel.Win32Exception(code).Message + " (error " + code + ")";
                }
                return h;
            }
            return Dl.Open(path, out error);
        }

        internal static IntPtr Symbol(IntPtr module, string name)
        {
            if (nativeLibrary != null)
            {
                MethodInfo tryGet = nativeLibrary.GetMethod("TryGetExport",
                    new[] { typeof(IntPtr), typeof(string), typeof(IntPtr).MakeByRefType() });
                if (tryGet != null)
                {
                    var args = new object[] { module, name, IntPtr.Zero };
                    return (bool)tryGet.Invoke(null, args) ? (IntPtr)args[2] : IntPtr.Zero;
                }
            }
            if (NativeExports.IsWindows)
                return GetProcAddress(module, name);
            return Dl.Symbol(module, name);
        }

        [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Unicode)]
        private static extern IntPtr LoadLibraryW(string path);

        [DllImport("kernel32", SetLastError = true, CharSet = CharSet.Ansi, BestFitMapping = false)]
        private static extern IntPtr GetProcAddress(IntPtr module, string name);

        /// <summary>dlopen and dlsym: from libdl.so.2, or from libc where libdl is gone.</summary>
        private static class Dl
        {
            private const int RTLD_NOW = 2;
            private static bool useLibc;

            // The runtime binds each of these on its first call, and binding
            // one looks a symbol up, which clears the message that dlopen
            // left: dlerror is called (bound, and its old message cleared)
            // before dlopen, so that the call after it reads dlopen's own.
            internal static IntPtr Open(string path, out string error)
            {
                if (!useLibc)
                {
                    try
                    {
                        DlError();
                        IntPtr h = DlOpen(path, RTLD_NOW);
                        error = h == IntPtr.Zero ? Text(DlError()) : null;
                        return h;
                    }
                    catch (DllNotFoundException) { useLibc = true; }
                    catch (EntryPointNotFoundException) { useLibc = true; }
                }
                LibcError();
                IntPtr m = LibcOpen(path, RTLD_NOW);
                error = m == IntPtr.Zero ? Text(LibcError()) : null;
                return m;
            }

            internal static IntPtr Symbol(IntPtr module, string name)
            {
                return useLibc ? LibcSym(module, name) : DlSym(module, name);
            }

            private static string Text(IntPtr message)
            {
                return message == IntPtr.Zero ? "dlopen failed and dlerror gave no message"
                                              : Marshal.PtrToStringAnsi(message);
            }

            [DllImport("libdl.so.2", EntryPoint = "dlopen")]
            private static extern IntPtr DlOpen(string path, int flags);
            [DllImport("libdl.so.2", EntryPoint = "dlsym")]
            private static extern IntPtr DlSym(IntPtr module, string name);
            [DllImport("libdl.so.2", EntryPoint = "dlerror")]
            private static extern IntPtr DlError();
            [DllImport("libc.so.6", EntryPoint = "dlopen")]
            private static extern IntPtr LibcOpen(string path, int flags);
            [DllImport("libc.so.6", EntryPoint = "dlsym")]
            private static extern IntPtr LibcSym(IntPtr module, string name);
            [DllImport("libc.so.6", EntryPoint = "dlerror")]
            private static extern IntPtr LibcError();
        }
    }
}
