// What the tests share: iccsim in a private runtime directory that this
// process uses too, and a few helpers.
//   ICCHECI_LIBRARY  the shared library (ctest sets it)
//   ICCSIM           the simulator
//   ICC_SOURCE_DIR   the source tree (iccheci.exports)
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Threading;
using NUnit.Framework;

namespace Iccheci.Tests
{
    internal sealed class Sim : IDisposable
    {
        internal static readonly Guid Client = new Guid("{135FEC96-EDF9-4043-B130-1CE9B171EB1B}");
        private readonly Process proc;
        internal readonly bool Device;

        internal Sim(string runtime, bool device, params string[] args)
        {
            Device = device;
            var all = new List<string>(args);
            if (device)
                all.Add("--device");
            var psi = new ProcessStartInfo(Env("ICCSIM"),
                string.Join(" ", all.ToArray()))
            {
                UseShellExecute = false,
                RedirectStandardError = true,
                RedirectStandardOutput = true,
                RedirectStandardInput = true,
            };
            psi.EnvironmentVariables["XDG_RUNTIME_DIR"] = runtime;
            proc = new Process { StartInfo = psi };
            var ready = new ManualResetEventSlim();
            var text = new System.Text.StringBuilder();
            proc.ErrorDataReceived += (s, e) =>
            {
                if (e.Data == null)
                    return;
                lock (text)
                    text.AppendLine(e.Data);
                if (e.Data.Contains("ready"))
                    ready.Set();
            };
            proc.OutputDataReceived += (s, e) => { };
            proc.Start();
            proc.BeginErrorReadLine();
            proc.BeginOutputReadLine();
            if (!ready.Wait(10000))
            {
                Stop();
                string t;
                lock (text)
                    t = text.ToString();
                throw new InvalidOperationException("iccsim did not start: " + t);
            }
        }

        internal static string Env(string name)
        {
            string v = Environment.GetEnvironmentVariable(name);
            if (string.IsNullOrEmpty(v))
                throw new InvalidOperationException(name + " is not set (ctest sets it)");
            return v;
        }

        internal Channel Open()
        {
            return Device ? Channel.OpenDevice(Client) : Channel.OpenStub();
        }

        internal void Kill()
        {
            try
            {
                if (!proc.HasExited)
                    proc.Kill();   // SIGKILL on Mono: a peer that crashes
            }
            catch (InvalidOperationException)
            {
            }
            proc.WaitForExit(10000);
        }

        private void Stop()
        {
            try
            {
                if (!proc.HasExited)
                {
                    // SIGTERM, the simulator's normal stop.
                    Process.Start("kill", "-TERM " + proc.Id).WaitForExit(5000);
                    if (!proc.WaitForExit(5000))
                        proc.Kill();
                }
            }
            catch (InvalidOperationException)
            {
            }
            proc.WaitForExit(10000);
        }

        public void Dispose()
        {
            Stop();
            proc.Dispose();
        }
    }

    /// <summary>Each test gets a private runtime directory, the library's
    /// trace off and on standard output, and the simulators it started stopped.</summary>
    public abstract class SimTest
    {
        private readonly List<Sim> sims = new List<Sim>();
        protected string Runtime;

        [SetUp]
        public void MakeRuntime()
        {
            Runtime = Path.Combine(Path.GetTempPath(), "iccnet" + Guid.NewGuid().ToString("N").Substring(0, 8));
            Directory.CreateDirectory(Runtime);
            Environment.SetEnvironmentVariable("XDG_RUNTIME_DIR", Runtime);
        }

        [TearDown]
        public void StopAll()
        {
            Library.TraceSink = null;
            Library.SetVerboseLevel(0);
            foreach (Sim s in sims)
                s.Dispose();
            sims.Clear();
            try { Directory.Delete(Runtime, true); } catch (IOException) { }
        }

        internal Sim Start(string path, params string[] args)
        {
            var s = new Sim(Runtime, path == "device", args);
            sims.Add(s);
            return s;
        }

        internal static byte[] Words(params uint[] ws)
        {
            var b = new byte[4 * ws.Length];
            for (int i = 0; i < ws.Length; ++i)
                for (int k = 0; k < 4; ++k)
                    b[4 * i + k] = (byte)(ws[i] >> (8 * k));
            return b;
        }

        internal static byte[] Hex(string s)
        {
            s = s.Replace(" ", "");
            var b = new byte[s.Length / 2];
            for (int i = 0; i < b.Length; ++i)
                b[i] = Convert.ToByte(s.Substring(2 * i, 2), 16);
            return b;
        }

        /// <summary>Runs <paramref name="body"/> on a thread of its own and fails
        /// the test if it has not ended within <paramref name="ms"/>: a deadlock
        /// fails instead of hanging the run.</summary>
        internal static void Within(int ms, string what, Action body)
        {
            Exception failure = null;
            var t = new Thread(() =>
            {
                try { body(); }
                catch (Exception e) { failure = e; }
            });
            t.IsBackground = true;
            t.Start();
            if (!t.Join(ms))
                Assert.Fail(what + ": still running after " + ms + " ms (a deadlock)");
            if (failure != null)
                throw new AssertionException(what + ": " + failure);
        }

        /// <summary>Runs a program and returns its exit code and output, within a time bound.</summary>
        internal static int Run(string file, string args, IDictionary<string, string> env,
                                out string stdout, out string stderr, int ms = 60000)
        {
            var psi = new ProcessStartInfo(file, args)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            if (env != null)
                foreach (var kv in env)
                {
                    if (kv.Value == null)
                        psi.EnvironmentVariables.Remove(kv.Key);
                    else
                        psi.EnvironmentVariables[kv.Key] = kv.Value;
                }
            using (var p = Process.Start(psi))
            {
                var err = p.StandardError.ReadToEndAsync();
                var outp = p.StandardOutput.ReadToEndAsync();
                if (!p.WaitForExit(ms))
                {
                    p.Kill();
                    Assert.Fail(file + " " + args + ": still running after " + ms + " ms");
                }
                p.WaitForExit();
                stdout = outp.Result;
                stderr = err.Result;
                return p.ExitCode;
            }
        }
    }
}
