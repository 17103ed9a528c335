"""A small SMTP server on loopback that records what it is sent."""

import socket
import threading


class SmtpSink:
    def __init__(self, extensions=('ETRN',), host='127.0.0.1', port=0):
        self.extensions = list(extensions)
        self.messages = []   # (sender, [recipients], data bytes)
        self.commands = []   # every command line, decoded
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def close(self):
        self.running = False
        self.thread.join(5)
        self.listener.close()

    def serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        conn.settimeout(30)
        f = conn.makefile('rwb')

        def reply(text):
            f.write(text.encode() + b'\r\n')
            f.flush()
        try:
            reply('220 sink ready')
            sender, recipients = None, []
            while True:
                line = f.readline()
                if not line:
                    return
                text = line.decode('latin-1').rstrip('\r\n')
                with self.lock:
                    self.commands.append(text)
                verb = text[:4].upper()
                if verb == 'EHLO':
                    lines = ['sink'] + self.extensions
                    for l in lines[:-1]:
                        reply('250-' + l)
                    reply('250 ' + lines[-1])
                elif verb == 'HELO':
                    reply('250 sink')
                elif verb == 'MAIL':
                    sender, recipients = text[10:].split()[0] if len(text) > 10 else '', []
                    reply('250 ok')
                elif verb == 'RCPT':
                    recipients.append(text[8:].split()[0])
                    reply('250 ok')
                elif verb == 'DATA':
                    reply('354 go on')
                    data = b''
                    while True:
                        l = f.readline()
                        if not l or l in (b'.\r\n', b'.\n'):
                            break
                        data += l
                    with self.lock:
                        self.messages.append((sender, recipients, data))
                    reply('250 queued')
                elif verb == 'ETRN':
                    reply('250 queuing started')
                elif verb == 'QUIT':
                    reply('221 bye')
                    return
                else:
                    reply('250 ok')
        except OSError:
            pass
        finally:
            conn.close()
