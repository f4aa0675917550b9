// A local OpenID provider for the demo (oauth2-mock-server): signs everyone in as the demo user
// without asking. Prints the issuer URL on its first line; runs until killed.
import { OAuth2Server } from 'oauth2-mock-server';

const port = Number(process.argv[2] || 0);
const sub = process.argv[3] || 'demo-user';
const server = new OAuth2Server();
await server.issuer.keys.generate('RS256');
server.service.on('beforeTokenSigning', (token) => {
  token.payload.sub = sub;
  token.payload.email = sub + '@demo.example';
  token.payload.name = 'Demo User';
});
await server.start(port, '127.0.0.1');
console.log(server.issuer.url);
