// intro-card.html: the card its address describes, played once at load.
import { cardFromQuery, showIntroCard } from './intro-card.js';

showIntroCard({ design: 'style-1', name: 'PLAYER NAME', number: '00', pos: 'POSITION', team: 'TEAM NAME', ...cardFromQuery(location.search) });
document.documentElement.dataset.cardReady = '1';
