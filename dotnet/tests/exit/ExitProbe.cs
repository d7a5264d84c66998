// Ends the process while the library still holds the binding's trace sink: a
// sink set, a channel never disposed, and a background thread that traces
// through the sink as Main returns. The process must end with code 0, with no
// crash and no hang.
using System;
using System.Threading;
using Iccheci;

internal static class ExitProbe
{
    private static int calls;

    private static int Main()
    {
        Channel ch = Channel.OpenStub();
        int texts = 0;
        Library.TraceSink = t => Interlocked.Increment(ref texts);
        Library.SetVerboseLevel(1);
        var busy = new Thread(() =>
        {
            for (;;)
            {
                ch.GetProfile();
                Interlocked.Increment(ref calls);
            }
        });
        busy.IsBackground = true;
        busy.Start();
        while (Volatile.Read(ref calls) < 20)
            Thread.Sleep(1);
        Console.WriteLine("exit probe: leaving after " + Volatile.Read(ref calls) + " calls, " +
                          Volatile.Read(ref texts) + " texts");
        Console.Out.Flush();
        return 0;
    }
}
