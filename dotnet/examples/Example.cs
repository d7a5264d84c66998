// An example host program: opens the stub pipe (or, given a GUID, the HECI
// device connected to that firmware client), sends the trace to the console,
// and runs a few commands.
//   mono IccheciExample.exe [CLIENT-GUID]
using System;
using Iccheci;

internal static class Example
{
    private static int Main(string[] args)
    {
        try
        {
            Console.WriteLine("iccheci " + Library.Version + ", loaded from " + Library.LoadedFrom);
            Library.TraceSink = text => Console.Write("trace: " + text);
            Library.SetVerboseLevel(1);
            using (Channel ch = args.Length > 0 ? Channel.OpenDevice(new Guid(args[0])) : Channel.OpenStub())
            {
                Profile p = ch.GetProfile(new CallOptions(timeoutMs: 1000));
                Library.SetVerboseLevel(0);
                Console.WriteLine(p);
                ch.SetClockEnables(0xF0, 0);
                Console.WriteLine(ch.GetClockEnablesMask(1));
                try
                {
                    ch.SetProfile(9);   // the simulator has 4 profiles
                }
                catch (FirmwareRefusedException e)
                {
                    Console.WriteLine("refused: IccStatus " + e.IccStatus);
                }
            }
            Library.TraceSink = null;
            return 0;
        }
        catch (IccException e)
        {
            Console.Error.WriteLine("example: " + e.Message);
            return 1;
        }
        catch (FormatException e)
        {
            Console.Error.WriteLine("example: not a GUID: " + e.Message);
            return 2;
        }
    }
}
