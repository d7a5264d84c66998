// The binding's one table of exports against iccheci.exports and against a
// built Windows DLL's export table; the search for the library; the example.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using NUnit.Framework;

namespace Iccheci.Tests
{
    [TestFixture]
    public class ExportTableTests
    {
        internal static Dictionary<string, Tuple<string, int>> ReadExports()
        {
            var path = Path.Combine(Sim.Env("ICC_SOURCE_DIR"), "iccheci.exports");
            var d = new Dictionary<string, Tuple<string, int>>();
            foreach (string line in File.ReadAllLines(path))
            {
                if (!Regex.IsMatch(line, "^[A-Za-z]"))
                    continue;
                string[] f = line.Split(new[] { ' ', '\t' }, StringSplitOptions.RemoveEmptyEntries);
                d.Add(f[0], Tuple.Create(f[1], int.Parse(f[2])));
            }
            return d;
        }

        [Test]
        public void TheTableMatchesTheExportsFile()
        {
            var exports = ReadExports();
            CollectionAssert.AreEquivalent(exports.Keys, NativeExports.All.Select(e => e.Name));
            foreach (NativeExport e in NativeExports.All)
            {
                var want = exports[e.Name];
                Assert.AreEqual(want.Item1 == "stdcall" ? CallingConvention.StdCall : CallingConvention.Cdecl,
                                e.Convention, e.Name);
                Assert.AreEqual(want.Item2, e.ArgumentCount, e.Name);
                if (e.Convention == CallingConvention.StdCall)
                {
                    // The decorated name carries 4 bytes per argument.
                    Assert.AreEqual(4 * want.Item2, e.X86ArgumentBytes, e.Name);
                    Assert.AreEqual("_" + e.Name + "@" + 4 * want.Item2, e.SymbolFor(true, 4));
                }
                else
                    Assert.AreEqual(e.Name, e.SymbolFor(true, 4));
                Assert.AreEqual(e.Name, e.SymbolFor(true, 8), "64-bit Windows: plain names");
                Assert.AreEqual(e.Name, e.SymbolFor(false, 8), "Linux: plain names");
                Assert.AreEqual(e.Name, e.SymbolFor(false, 4));
            }
            Assert.AreEqual("_IccHeciGetProfileCmd@48",
                NativeExports.All.Single(e => e.Name == "IccHeciGetProfileCmd").SymbolFor(true, 4));
            // A GUID passed by value is 16 bytes on the x86 stack.
            Assert.AreEqual(24, NativeExports.All.Single(e => e.Name == "HeciOpenHandle").X86ArgumentBytes);
            CollectionAssert.AreEqual(NativeExports.All.Select(e => e.Name), NativeExports.SymbolsForThisProcess(),
                                      "this process (Linux) takes plain names");
        }

        [Test]
        public void TheLibraryIsSearchedForInOrder()
        {
            // ICCHECI_LIBRARY alone, when set.
            var c = Loader.Candidates("/x/libiccheci.so", "/app", false, 8);
            Assert.AreEqual(1, c.Count);
            Assert.AreEqual("ICCHECI_LIBRARY", c[0].FoundBy);
            Assert.IsFalse(c[0].IsFile);   // handed to the loader: a failure is reported, not passed over
            // Else beside the assembly (and in its runtimes/<rid>/native), then the system's search.
            c = Loader.Candidates("", "/app", false, 8);
            CollectionAssert.AreEqual(new[]
            {
                "/app/libiccheci.so." + BuildInfo.LibraryMajor, "/app/libiccheci.so",
                "/app/runtimes/linux-x64/native/libiccheci.so." + BuildInfo.LibraryMajor,
                "/app/runtimes/linux-x64/native/libiccheci.so",
                "libiccheci.so." + BuildInfo.LibraryMajor, "libiccheci.so",
            }, c.Select(x => x.Path.Replace('\\', '/')));
            CollectionAssert.AreEqual(new[] { true, true, true, true, false, false }, c.Select(x => x.IsFile));
            c = Loader.Candidates(null, "/app", true, 4);
            CollectionAssert.AreEqual(new[]
            {
                "/app/iccheci.dll", "/app/runtimes/win-x86/native/iccheci.dll", "iccheci.dll",
            }, c.Select(x => x.Path.Replace('\\', '/')));
            CollectionAssert.Contains(Loader.Candidates(null, "/app", true, 8).Select(x => x.Path.Replace('\\', '/')),
                                      "/app/runtimes/win-x64/native/iccheci.dll");
        }
    }

    /// <summary>The names the binding would take on Windows, against the built
    /// DLL's export table (the win32 and win64 builds run this alone).</summary>
    [TestFixture]
    public class WindowsExportTableTests
    {
        [Test]
        public void TheNamesTakenAreTheBuiltDllsExports()
        {
            string dll = Environment.GetEnvironmentVariable("ICCHECI_WIN_DLL");
            if (string.IsNullOrEmpty(dll))
                Assert.Ignore("ICCHECI_WIN_DLL names no built DLL (the Windows builds' test sets it)");
            int pointerSize = int.Parse(Environment.GetEnvironmentVariable("ICCHECI_WIN_POINTER_SIZE") ?? "4");
            string objdump = Environment.GetEnvironmentVariable("ICC_OBJDUMP") ?? "objdump";
            string stdout, stderr;
            int rc = SimTest.Run(objdump, "-p " + dll, null, out stdout, out stderr);
            Assert.AreEqual(0, rc, objdump + " -p " + dll + ": " + stderr);
            int start = stdout.IndexOf("[Ordinal/Name Pointer] Table", StringComparison.Ordinal);
            Assert.GreaterOrEqual(start, 0, "no export table in " + dll);
            var names = new List<string>();
            foreach (string line in stdout.Substring(start).Split('\n').Skip(1))
            {
                Match m = Regex.Match(line, @"^\s*\[\s*\d+\]\s+(\S+)\s*$");
                if (!m.Success)
                    break;
                names.Add(m.Groups[1].Value);
            }
            var taken = NativeExports.All.Select(e => e.SymbolFor(true, pointerSize)).ToList();
            CollectionAssert.AreEquivalent(names, taken);
            if (pointerSize == 4)
                CollectionAssert.Contains(taken, "_IccHeciGetProfileCmd@48");
            else
                CollectionAssert.Contains(taken, "IccHeciGetProfileCmd");
        }
    }

    [TestFixture]
    public class ProgramTests : SimTest
    {
        [Test]
        public void TheExampleRunsAgainstTheSimulator()
        {
            Start("stub");
            string stdout, stderr;
            int rc = Run(Sim.Env("ICC_MONO"), Sim.Env("ICC_DOTNET_EXAMPLE"),
                         new Dictionary<string, string> { { "XDG_RUNTIME_DIR", Runtime } }, out stdout, out stderr);
            Assert.AreEqual(0, rc, stdout + stderr);
            StringAssert.Contains("iccheci " + BuildInfo.Version + ", loaded from ", stdout);
            StringAssert.Contains("trace: Func: HeciSendAndReceiveStub() is going to send [20] bytes", stdout);
            StringAssert.Contains("Profile(ProfileByte=4, Number=0, Flag=0, Nibble=0)", stdout);
            StringAssert.Contains("ClockEnablesMask(Word1=0x000000F0, Word2=0x00000000)", stdout);
            StringAssert.Contains("refused: IccStatus 4", stdout);
        }

        [Test]
        public void ALibraryThatCannotBeLoadedIsOneMessageWithTheLoadersOwnText()
        {
            string notALibrary = Path.Combine(Runtime, "libnotalibrary.so");
            File.WriteAllText(notALibrary, new string('x', 200));
            var cases = new Dictionary<string, string>
            {
                { "/nonexistent/libiccheci.so", "/nonexistent/libiccheci.so: cannot open shared object file: " +
                                                "No such file or directory" },
                { notALibrary, notALibrary + ": invalid ELF header" },
            };
            foreach (var c in cases)
            {
                string stdout, stderr;
                int rc = Run(Sim.Env("ICC_MONO"), Sim.Env("ICC_DOTNET_EXAMPLE"),
                             new Dictionary<string, string> { { "ICCHECI_LIBRARY", c.Key } }, out stdout, out stderr);
                Assert.AreEqual(1, rc, stdout + stderr);
                // dlopen's own message (dlerror), as the Python package gives it.
                Assert.AreEqual("example: iccheci: cannot load " + c.Key + " (ICCHECI_LIBRARY): " + c.Value + "\n",
                                stderr);
            }
        }

        [Test]
        public void TheLibraryBesideTheAssemblyIsFound()
        {
            Start("stub");
            string dir = Path.Combine(Runtime, "app");
            Directory.CreateDirectory(dir);
            string example = Sim.Env("ICC_DOTNET_EXAMPLE");
            foreach (string f in new[] { example, Path.Combine(Path.GetDirectoryName(example), "Iccheci.Net.dll") })
                File.Copy(f, Path.Combine(dir, Path.GetFileName(f)));
            File.Copy(Sim.Env("ICCHECI_LIBRARY"), Path.Combine(dir, "libiccheci.so." + BuildInfo.LibraryMajor));
            string stdout, stderr;
            int rc = Run(Sim.Env("ICC_MONO"), Path.Combine(dir, Path.GetFileName(example)),
                         new Dictionary<string, string> { { "XDG_RUNTIME_DIR", Runtime }, { "ICCHECI_LIBRARY", null } },
                         out stdout, out stderr);
            Assert.AreEqual(0, rc, stdout + stderr);
            StringAssert.Contains("loaded from " + Path.Combine(dir, "libiccheci.so." + BuildInfo.LibraryMajor) +
                                  " (beside the assembly)", stdout);
        }
    }
}
